/*
 * Runs each Resource Graph query in two stages and turns the table that comes back into a frame.
 * Building decodes the query document and expands its macros; sending posts the resulting KQL
 * text, which also goes into the trace span and the portal link, so all three show the same text.
 * The original document travels with the built query, because the subscriptions are read from it
 * only at the second stage. Editor requests share none of this and go straight to the proxy.
 */
#include "azuremonitor/resourcegraph/azure_resource_graph_datasource.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "azuremonitor/dataquery/json_fields.h"
#include "azuremonitor/loganalytics/portal_link.h"
#include "azuremonitor/loganalytics/response_table.h"
#include "azuremonitor/macros/kql_macros.h"
#include "azuremonitor/resourcegraph/request.h"
#include "azuremonitor/resourcegraph/response.h"
#include "azuremonitor/route_names.h"
#include "base/json_reader.h"
#include "base/url_values.h"
#include "sdk/backend/error_source.h"
#include "sdk/tracing/scoped_span.h"

namespace kv::azmon::resourcegraph {

namespace backend = sdk::backend;
namespace http = sdk::httpclient;

namespace {

// duration_cast cuts toward zero, so 1.9996 seconds after the epoch gives 1999, not 2000.
int64_t unixMillis(backend::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The members of "azureResourceGraph" this executor reads; the rest of the
// document is read (and may fail) per query, when it is sent.
struct argJSONQuery {
  // Left unset when the member is missing; buildQuery then uses "" in its place, so a missing
  // query and an empty one are treated alike.
  std::optional<std::string> Query;
  std::optional<std::string> ResultFormat;
};

// A null document, or one whose "azureResourceGraph" is missing or null, succeeds with both
// members unset; a value of another type fails. Each failure goes through the same wrapper, so the
// caller sees one prefix whatever the cause.
Result<argJSONQuery> decodeArgQuery(const std::string& text) {
  auto failed = [](const Error& cause) {
    return Fail(Error::Wrap("failed to decode the Azure Resource Graph query object from JSON", cause));
  };
  auto doc = base::ParseJSON(text);
  if (!doc) return failed(doc.error());
  argJSONQuery out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return failed(dataquery::json::TypeError("", "object", *doc));
  const nlohmann::json* arg = base::FindMember(*doc, "azureResourceGraph");
  if (!arg || arg->is_null()) return out;
  if (!arg->is_object()) return failed(dataquery::json::TypeError("azureResourceGraph", "object", *arg));
  dataquery::json::ObjectReader reader(*arg, "azureResourceGraph");
  // Type errors show up only in status(), so `out` must not be returned before that check.
  reader("query", out.Query)("resultFormat", out.ResultFormat);
  if (auto st = reader.status(); !st) return failed(st.error());
  return out;
}

// The subscriptions listed in the document, or null when it lists none
// (absent or null), which the request body writes as null.
const std::vector<std::string>* listedSubscriptions(const std::string& text,
                                                    const dataquery::AzureMonitorQuery& model) {
  // The decoded vector cannot tell a missing list from an empty one, so the raw document is
  // consulted again: "subscriptions": [] gives a pointer to an empty vector, a missing member
  // gives null. The pointer refers into `model`, which must outlive its use.
  auto doc = base::ParseJSON(text);
  if (!doc) return nullptr;
  const nlohmann::json* listed = base::FindMember(*doc, "subscriptions");
  return listed && listed->is_array() ? &model.Subscriptions : nullptr;
}

}  // namespace

// The escaping keeps the query within one path segment: a "/" inside it becomes "%2F" and does not
// split the path. An empty portalURL is accepted and gives a link that starts at the explorer's
// path.
std::string argPortalLink(std::string_view portalURL, std::string_view query) {
  std::string link(portalURL);
  link += kArgPortalPath;
  link += base::PathEscape(query);
  return link;
}

// Proxy is declared before Logger in the class and is therefore initialised first, while `logger`
// still holds its value. Swapping the two declarations would hand a moved-from logger to the new
// proxy.
AzureResourceGraphDatasource::AzureResourceGraphDatasource(sdk::log::Logger logger,
                                                           resourceproxy::ServiceProxyPtr proxy)
    : Proxy(proxy ? std::move(proxy) : resourceproxy::NewServiceProxy(logger)), Logger(std::move(logger)) {}

// Queries are built and sent in turn, not all built first. If the third cannot be built, the first
// two have already been sent and their answers are dropped with the call.
Result<backend::QueryDataResponse> AzureResourceGraphDatasource::ExecuteTimeSeriesQuery(
    const Context& ctx, const std::vector<backend::DataQuery>& queries, const DatasourceInfo& dsInfo,
    const http::ClientPtr& client, const std::string& url, bool /*fromAlert*/) {
  backend::QueryDataResponse result;
  for (const auto& query : queries) {
    auto built = buildQuery(query, dsInfo);
    if (!built) return Fail(built.error());
    auto answer = executeQuery(ctx, *built, dsInfo, client, url);
    // Answers are keyed by RefID, so a later query with the same RefID replaces the earlier
    // answer. A failed send is stored as an error answer and the loop goes on.
    result.Responses[query.RefID] =
        answer ? std::move(*answer) : backend::ErrorResponseWithErrorSource(answer.error());
  }
  return result;
}

Status AzureResourceGraphDatasource::ResourceRequest(const Context& ctx, sdk::httpadapter::ResponseWriter& rw,
                                                     http::Request req, const http::ClientPtr& client) {
  return Proxy->Do(ctx, rw, std::move(req), client);
}

Result<AzureResourceGraphQuery> AzureResourceGraphDatasource::buildQuery(const backend::DataQuery& query,
                                                                         const DatasourceInfo& dsInfo) const {
  auto arg = decodeArgQuery(query.JSON);
  if (!arg) return Fail(arg.error());
  // A missing query is interpolated as empty text and is not an error at this point.
  auto kql = macros::KqlInterpolate(query, dsInfo, arg->Query.value_or(""));
  if (!kql) return Fail(kql.error());

  AzureResourceGraphQuery out;
  out.RefID = query.RefID;
  out.ResultFormat = arg->ResultFormat.value_or("");
  // Tested after value_or, so that a missing format and an explicit "" both end up as the table
  // format.
  if (out.ResultFormat.empty()) out.ResultFormat = dataquery::kResultFormatTable;
  // Kept unchanged because executeQuery decodes it again to find the subscriptions.
  out.JSON = query.JSON;
  out.InterpolatedQuery = std::move(*kql);
  out.TimeRange = query.TimeRange;
  out.QueryType = query.QueryType;
  return out;
}

// Failures before the span is opened are returned plainly; once it is open, each failure goes
// through span.Failed. A new early return below the span should do the same.
Result<backend::DataResponse> AzureResourceGraphDatasource::executeQuery(const Context& ctx,
                                                                         const AzureResourceGraphQuery& query,
                                                                         const DatasourceInfo& dsInfo,
                                                                         const http::ClientPtr& client,
                                                                         const std::string& url) const {
  auto model = dataquery::DecodeAzureMonitorQuery(query.JSON);
  if (!model) return Fail(model.error());

  // The list pointer refers into *model, which lives until this method returns; requestBody copies
  // the strings into the body, so the request keeps no reference to it.
  auto req = createRequest(requestBody(query.InterpolatedQuery, listedSubscriptions(query.JSON, *model)), url);
  if (!req) return Fail(req.error());

  sdk::tracing::ScopedSpan span(
      ctx, "azure resource graph query",
      {.attributes = {{"interpolated_query", query.InterpolatedQuery},
                      {"from", static_cast<long long>(unixMillis(query.TimeRange.From))},
                      {"until", static_cast<long long>(unixMillis(query.TimeRange.To))},
                      {"datasource_id", static_cast<long long>(dsInfo.DatasourceID)},
                      {"namespace", dsInfo.Namespace}}});
  // Without a valid trace the ID is logged as an empty string.
  const auto& trace_id = span.span().GetSpanContext().trace_id;
  Logger.Debug("azure resource graph query", {"traceID", trace_id.IsValid() ? trace_id.Hex() : std::string()});

  // The span's own context is passed on, not `ctx`, so that the call runs under this span.
  auto resp = client->Do(span.ctx(), std::move(*req));
  // A call that got no answer at all is marked downstream here; errors from unmarshalResponse are
  // passed on as they come.
  if (!resp) return span.Failed(backend::DownstreamError(resp.error()));
  auto table = unmarshalResponse(std::move(*resp));
  if (!table) return span.Failed(table.error());

  auto frame = loganalytics::ResponseTableToFrame(*table, query.RefID, query.InterpolatedQuery, query.QueryType,
                                                  query.ResultFormat, /*logLimitDisabled=*/false);
  if (!frame) return span.Failed(frame.error());
  // A null frame means the table had no rows. That is a success without frames, and it has to be
  // caught before the frame is dereferenced below.
  if (!*frame) return backend::DataResponse{};

  std::string portal;
  // Without a portal route `portal` stays empty and the frame still gets its link, made of the
  // path and the query alone.
  if (auto route = dsInfo.Routes.find(kAzurePortal); route != dsInfo.Routes.end()) portal = route->second.URL;
  loganalytics::AddPortalDataLink(**frame, argPortalLink(portal, query.InterpolatedQuery));
  // Created only when absent, so that whatever the earlier steps put into Meta is kept.
  if (!(*frame)->Meta) (*frame)->Meta = std::make_shared<sdk::data::FrameMeta>();
  (*frame)->Meta->ExecutedQueryString = requestQueryString();

  backend::DataResponse out;
  out.Frames.push_back(std::move(*frame));
  return out;
}

}  // namespace kv::azmon::resourcegraph
