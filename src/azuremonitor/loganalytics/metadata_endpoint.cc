#include "azuremonitor/loganalytics/metadata_endpoint.h"

#include <algorithm>
#include <string>
#include <utility>

#include "azuremonitor/loganalytics/logs_error_answer.h"
#include "azuremonitor/loganalytics/metadata_record.h"
#include "base/format.h"
#include "base/url.h"
#include "base/url_values.h"
#include "sdk/httpclient/content_decoding.h"
#include "sdk/httpclient/middlewares.h"

namespace kv::azmon::loganalytics {

namespace http = sdk::httpclient;

namespace {

constexpr char kPreferAppInsights[] = "metadata-format-v3,exclude-resourcetypes,exclude-customfunctions";
constexpr char kPreferWorkspace[] = "metadata-format-v4,exclude-resourcetypes,exclude-customfunctions";
constexpr char kSelect[] = "categories,solutions,tables,workspaces";

// The limit a decoded answer is held to: the one the pipeline applies to the
// answer as it comes, so compression cannot get around it.
int64_t decodedLimit(const Context& ctx) {
  const int64_t pipeline = http::EffectiveResponseLimit(ctx);
  return pipeline > 0 ? std::min(pipeline, kMaxMetadataResponseBytes) : kMaxMetadataResponseBytes;
}

}  // namespace

Status serveMetadata(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, http::Request req,
                     const http::ClientPtr& client, const sdk::log::Logger& logger) {
  auto url = base::ParseURL(req.url);
  if (!url) return writeLogsErrorAnswer(rw, 500, "failed to fetch metadata: " + url.error().Message(), logger);
  const bool app_insights = base::ToLower(url->path).find("microsoft.insights/components") != std::string::npos;

  req.header.Set("Prefer", app_insights ? kPreferAppInsights : kPreferWorkspace);
  base::URLValues query;
  for (auto& [key, value] : base::ParseQuery(url->raw_query)) query.Add(key, std::move(value));
  query.Add("select", kSelect);
  url->raw_query = query.Encode();
  url->force_query = false;
  req.url = url->String();
  req.max_response_bytes = kMaxMetadataResponseBytes;
  // The answer is decoded here, under the same limit as it came in. Only
  // codings whose form is unambiguous are asked for: servers differ on
  // whether "deflate" carries a zlib wrapper.
  req.keep_content_encoding = true;
  req.header.Set("Accept-Encoding", "gzip, br");

  if (!client) return writeLogsErrorAnswer(rw, 500, "failed to fetch metadata: no HTTP client for the service", logger);
  Result<http::Response> resp = client->Do(ctx, std::move(req));
  if (!resp) return writeLogsErrorAnswer(rw, 500, "failed to fetch metadata: " + resp.error().Message(), logger);

  // An answer that cannot be read is no success, whatever its status said.
  const auto read_failed = [&](const Error& err) {
    const int status = resp->status >= 200 && resp->status < 300 ? 502 : resp->status;
    return writeLogsErrorAnswer(rw, status, "failed to read metadata response: " + err.Message(), logger);
  };
  if (resp->body_error) return read_failed(resp->body_error);
  auto body = http::DecodeContent(resp->header.Get("Content-Encoding"), std::move(resp->body), decodedLimit(ctx),
                                  logger);
  if (!body) return read_failed(body.error());

  if (resp->status != 200) return writeLogsErrorAnswer(rw, resp->status, "metadata API error: " + *body, logger);

  auto metadata = DecodeMetadata(*body);
  if (!metadata) {
    return writeLogsErrorAnswer(rw, 500, "failed to unmarshal metadata response: " + metadata.error().Message(),
                                logger);
  }
  // The table picker of a workspace lists only tables that hold data; an
  // Application Insights component keeps its fixed set.
  if (!app_insights && metadata->Tables) {
    std::erase_if(*metadata->Tables, [](const MetadataTable& t) { return !t.HasData; });
  }
  const std::string json = EncodeMetadata(*metadata);
  rw.Header().Set("Content-Type", "application/json");
  rw.WriteHeader(200);
  if (rw.Write(json) != json.size()) return Fail("failed to write metadata response: short write");
  return {};
}

}  // namespace kv::azmon::loganalytics
