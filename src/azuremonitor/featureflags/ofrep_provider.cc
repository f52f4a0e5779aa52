/*
 * Turns one flag evaluation into a JSON POST and maps whatever comes back to a BoolResolution.
 * BooleanEvaluation builds the URL and body, sends them under a deadline and chooses a reading by
 * status: successAnswer for 200, failureAnswer for the client errors whose body is worth reading,
 * and a fixed message for the rest. Failures of every kind are built by failed, which keeps the
 * caller's default as the value. The provider changes no state of its own after construction.
 */
#include "azuremonitor/featureflags/ofrep_provider.h"

#include <utility>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time_math.h"

namespace kv::azmon::featureflags {

namespace {

using sdk::httpclient::Request;
using sdk::httpclient::Response;

// Percent-encodes everything but the unreserved characters, so a flag key
// can never change the path it is sent to.
std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: a byte above 0x7F held in a signed char would be negative and index
  // outside kHex. For '/', which is 0x2F, the two halves give '2' and 'F', so "a/b" becomes
  // "a%2Fb".
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

BoolResolution failed(bool default_value, std::string code, std::string message) {
  BoolResolution r;
  r.value = default_value;
  r.reason = kReasonError;
  r.error_code = std::move(code);
  r.error_message = std::move(message);
  return r;
}

// A missing member and one that is not text both come back empty, so callers treat a badly typed
// member as absent.
std::string textMember(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* v = base::FindMember(doc, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// An evaluation failure answer: {"key", "errorCode", "errorDetails"}.
BoolResolution failureAnswer(const Response& resp, bool default_value, std::string fallback_code) {
  // A body that is not JSON is no extra failure here, since code and details both have fallbacks:
  // a 404 with an HTML page gives FLAG_NOT_FOUND and "flag service answered status 404".
  auto doc = base::ParseJSON(resp.body);
  std::string code, details;
  if (doc) {
    code = textMember(*doc, "errorCode");
    details = textMember(*doc, "errorDetails");
  }
  if (code.empty()) code = std::move(fallback_code);
  if (details.empty()) details = "flag service answered status " + std::to_string(resp.status);
  return failed(default_value, std::move(code), std::move(details));
}

BoolResolution successAnswer(const Response& resp, std::string_view flag, bool default_value) {
  auto doc = base::ParseJSON(resp.body);
  if (!doc) return failed(default_value, kErrorParse, "cannot read the flag service answer: " + doc.error().Message());
  if (!doc->is_object()) return failed(default_value, kErrorParse, "the flag service answer is not a JSON object");
  // A 200 answer may still report an evaluation failure.
  if (std::string code = textMember(*doc, "errorCode"); !code.empty()) {
    // The service's own code is passed on unchanged, and the details may be empty.
    return failed(default_value, std::move(code), textMember(*doc, "errorDetails"));
  }
  const nlohmann::json* value = base::FindMember(*doc, "value");
  // Nothing is converted: the text "true" or the number 1 is a type mismatch and leaves the caller
  // with the default.
  if (!value || !value->is_boolean()) {
    return failed(default_value, kErrorTypeMismatch, "the value of flag " + base::Quote(flag) + " is not a boolean");
  }
  BoolResolution r;
  r.value = value->get<bool>();
  // The reason is kept as sent, because the caller compares it with "DISABLED" and "ERROR" to
  // decide what to cache.
  r.reason = textMember(*doc, "reason");
  if (r.reason.empty()) r.reason = kReasonUnknown;
  r.variant = textMember(*doc, "variant");
  if (const nlohmann::json* md = base::FindMember(*doc, "metadata"); md && md->is_object()) r.metadata = *md;
  return r;
}

}  // namespace

// All trailing slashes are dropped first, so "base", "base/" and "base//" lead to the same URL.
std::string EvaluationURL(std::string_view base_url, std::string_view flag) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/ofrep/v1/evaluate/flags/";
  url += escapePathSegment(flag);
  return url;
}

std::string EvaluationBody(const EvaluationContext& ec) {
  base::JsonWriter w;
  w.BeginObject().Key("context").BeginObject();
  // The map iterates in name order, so equal attributes always give the same body text.
  for (const auto& [name, value] : ec) w.Key(name).String(value);
  w.EndObject().EndObject();
  return w.Take();
}

OfrepProvider::OfrepProvider(std::string base_url, sdk::httpclient::Next transport, std::chrono::nanoseconds timeout)
    : base_url_(std::move(base_url)), transport_(std::move(transport)), timeout_(timeout) {}

BoolResolution OfrepProvider::BooleanEvaluation(const Context& ctx, std::string_view flag, bool default_value,
                                                const EvaluationContext& ec) const {
  if (!transport_) return failed(default_value, kErrorGeneral, "no transport for the flag service");
  Request req;
  req.method = "POST";
  req.url = EvaluationURL(base_url_, flag);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  req.body = EvaluationBody(ec);

  // The deadline is absolute and computed per request; the saturating sum keeps a very long
  // timeout from overflowing into a moment already past.
  const Context limited = ctx.WithDeadline(base::AddSaturating(Context::Clock::now(), timeout_));
  Result<Response> resp = transport_(limited, req);
  if (!resp) return failed(default_value, kErrorGeneral, "flag service request failed: " + resp.error().Message());

  const int status = resp->status;
  // The order of these tests matters: 401, 403, 429 and 404 must come before the general test for
  // 400 and above, which would otherwise take them. Bodies are parsed only for 200, 404 and the
  // remaining 4xx answers, such as 400; for refusals, rate limits and 5xx the status alone makes
  // the message.
  if (status == 200) return successAnswer(*resp, flag, default_value);
  if (status == 401 || status == 403) {
    return failed(default_value, kErrorGeneral, "the flag service refused the request (status " + std::to_string(status) + ")");
  }
  if (status == 429) {
    std::string msg = "rate limited by the flag service";
    if (std::string after = resp->header.Get("Retry-After"); !after.empty()) msg += ", retry after " + after;
    return failed(default_value, kErrorGeneral, std::move(msg));
  }
  if (status >= 500) {
    return failed(default_value, kErrorGeneral, "the flag service failed (status " + std::to_string(status) + ")");
  }
  if (status == 404) return failureAnswer(*resp, default_value, kErrorFlagNotFound);
  if (status >= 400) return failureAnswer(*resp, default_value, kErrorGeneral);
  // Left for here are statuses below 400 other than 200, such as 204 or 302, which carry no
  // decision that could be used.
  return failed(default_value, kErrorGeneral, "unexpected status " + std::to_string(status) + " from the flag service");
}

}  // namespace kv::azmon::featureflags
