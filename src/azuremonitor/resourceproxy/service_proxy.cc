#include "azuremonitor/resourceproxy/service_proxy.h"

#include <string>
#include <utility>

#include <re2/re2.h>

#include "base/format.h"
#include "base/json_nesting.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "sdk/log/context_logger.h"

namespace kv::azmon::resourceproxy {

namespace {

namespace http = sdk::httpclient;

Status writeAll(sdk::httpadapter::ResponseWriter& rw, std::string_view bytes) {
  if (rw.Write(bytes) != bytes.size()) return Fail("short write");
  return {};
}

// The text of the "error" member of a proxy error answer.
std::string proxyErrorText(std::string_view message, const sdk::log::Logger& logger) {
  // The first braces on one line: token failures end with Entra ID's answer.
  static const RE2 braces(R"((\{.*?\}))");
  std::string found;
  if (!RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), braces, &found)) {
    return std::string(message);
  }
  // ParseJSON bounds the nesting that the copy, dump and text walk below go over.
  const auto parsed = base::ParseJSON(found);
  if (!parsed || !parsed->is_object()) {
    const std::string parse_error = parsed ? "the text between braces is not a JSON object"
                                    : base::IsJSONNestingError(parsed.error()) ? parsed.error().Message()
                                                                               : "invalid JSON in " + base::Quote(found);
    logger.Error("failed to unmarshal JSON error message", {"error", parse_error});
    return "Invalid JSON format in error message. Raw error: " + std::string(message);
  }
  const nlohmann::json& doc = *parsed;
  std::string code = "UnknownError";
  if (auto it = doc.find("error"); it != doc.end() && it->is_string()) code = it->get<std::string>();
  std::string description;
  auto desc = doc.find("error_description");
  if (desc != doc.end() && desc->is_string()) {
    description = desc->get<std::string>();
  } else {
    const nlohmann::json raw = desc == doc.end() ? nlohmann::json() : *desc;
    logger.Error("unable to convert error_description to string", {"rawError", sdk::log::Value::RawJSON(raw.dump())});
    description = base::GoValueText(raw);
  }
  return code + ": " + description;
}

}  // namespace

Status writeProxyError(sdk::httpadapter::ResponseWriter& rw, int status, std::string_view message,
                       const sdk::log::Logger& logger) {
  rw.Header().Set("Content-Type", "application/json");
  rw.WriteHeader(status);
  base::JsonWriter body;
  body.BeginObject().Key("error").String(proxyErrorText(message, logger)).EndObject();
  if (auto st = writeAll(rw, body.str()); !st) return Fail("unable to write HTTP response: " + st.error().Message());
  return {};
}

Status httpServiceProxy::Do(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, http::Request req,
                            const http::ClientPtr& client) {
  const sdk::log::Logger logger = sdk::log::FromContext(ctx, logger_);
  if (!client) return writeProxyError(rw, 500, "unexpected error: no HTTP client for the service", logger);
  Result<http::Response> resp = client->Do(ctx, std::move(req));
  if (!resp) return writeProxyError(rw, 500, "unexpected error: " + resp.error().Message(), logger);

  // The whole body was read with the answer; the only read failure left is
  // a body cut at the response limit.
  Result<std::string_view> body = resp->ReadBody();
  if (!body) {
    rw.WriteHeader(500);
    if (auto st = writeAll(rw, "unexpected error " + body.error().Message()); !st) {
      return Fail("unable to write HTTP response: " + st.error().Message());
    }
    return {};
  }

  // Headers go in before the body, so that a content type sniffed from the
  // body applies only when the service sent none.
  // The body is delivered whole, so the framing the service used for it
  // does not travel with it.
  for (const auto& [name, values] : resp->header) {
    if (name == "Transfer-Encoding") continue;
    for (const auto& value : values) rw.Header().Add(name, value);
  }
  rw.WriteHeader(resp->status);
  if (auto st = writeAll(rw, *body); !st) return Fail("unable to write HTTP response: " + st.error().Message());
  return {};
}

ServiceProxyPtr NewServiceProxy(sdk::log::Logger logger) {
  return std::make_shared<httpServiceProxy>(std::move(logger));
}

}  // namespace kv::azmon::resourceproxy
