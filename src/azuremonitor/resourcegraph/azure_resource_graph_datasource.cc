/*
 * Answers Azure Resource Graph queries, one after the other. buildQuery decodes the document and
 * interpolates its macros; executeQuery then posts the KQL through fetchPage, joins the pages into
 * one table and turns it into a frame with a portal link and notices. The raw document travels
 * along in the built query, because executeQuery reads the subscriptions from it. Paging is
 * steered by three values kept in step after each page: the joined rows, the skip token and the
 * truncation flag.
 */
#include "azuremonitor/resourcegraph/azure_resource_graph_datasource.h"

#include <algorithm>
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
#include "azuremonitor/resourcegraph/row_limit.h"
#include "azuremonitor/route_names.h"
#include "base/json_reader.h"
#include "base/url_values.h"
#include "sdk/backend/error_source.h"
#include "sdk/tracing/scoped_span.h"

namespace kv::azmon::resourcegraph {

namespace backend = sdk::backend;
namespace http = sdk::httpclient;

namespace {

int64_t unixMillis(backend::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The members of "azureResourceGraph" this executor reads; the rest of the
// document is read (and may fail) per query, when it is sent.
struct argJSONQuery {
  std::optional<std::string> Query;
  std::optional<std::string> ResultFormat;
};

// A null document, or one whose "azureResourceGraph" is absent or null, is no error: both fields
// stay unset and buildQuery fills in its defaults. Any other non-object at either level fails,
// with the same prefix as a parse error.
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
  reader("query", out.Query)("resultFormat", out.ResultFormat);
  if (auto st = reader.status(); !st) return failed(st.error());
  return out;
}

// The subscriptions listed in the document, or null when it lists none
// (absent or null), which the request body writes as null.
const std::vector<std::string>* listedSubscriptions(const std::string& text,
                                                    const dataquery::AzureMonitorQuery& model) {
  // Parsed again because the decoded vector alone cannot tell a missing list from an empty one:
  // "[]" must reach Azure as an empty array, a missing list as null.
  auto doc = base::ParseJSON(text);
  if (!doc) return nullptr;
  const nlohmann::json* listed = base::FindMember(*doc, "subscriptions");
  // The pointer refers into `model`, which must outlive its use.
  return listed && listed->is_array() ? &model.Subscriptions : nullptr;
}

bool sameColumns(const std::vector<loganalytics::AzureResponseColumn>& a,
                 const std::vector<loganalytics::AzureResponseColumn>& b) {
  // The four-iterator form also compares the lengths, so a missing or extra column counts as a
  // difference, as does another order.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.Name == y.Name && x.Type == y.Type; });
}

}  // namespace

std::string argPortalLink(std::string_view portalURL, std::string_view query) {
  std::string link(portalURL);
  link += kArgPortalPath;
  link += base::PathEscape(query);
  return link;
}

// `Proxy` is declared before `Logger` and so initialized first; that is why `logger` can still be
// copied for a new proxy before it is moved into the member. Swapping the declarations would hand
// the proxy a moved-from logger.
AzureResourceGraphDatasource::AzureResourceGraphDatasource(sdk::log::Logger logger,
                                                           resourceproxy::ServiceProxyPtr proxy)
    : Proxy(proxy ? std::move(proxy) : resourceproxy::NewServiceProxy(logger)), Logger(std::move(logger)) {}

Result<backend::QueryDataResponse> AzureResourceGraphDatasource::ExecuteTimeSeriesQuery(
    const Context& ctx, const std::vector<backend::DataQuery>& queries, const DatasourceInfo& dsInfo,
    const http::ClientPtr& client, const std::string& url, bool /*fromAlert*/) {
  backend::QueryDataResponse result;
  for (const auto& query : queries) {
    auto built = buildQuery(query, dsInfo);
    // Returning here also discards the answers already gathered for earlier queries and leaves
    // later ones unsent.
    if (!built) return Fail(built.error());
    auto answer = executeQuery(ctx, *built, dsInfo, client, url);
    // Answers are keyed by RefID, so of two queries sharing one the later answer replaces the
    // earlier.
    result.Responses[query.RefID] =
        answer ? std::move(*answer) : backend::ErrorResponseWithErrorSource(answer.error());
  }
  return result;
}

Status AzureResourceGraphDatasource::ResourceRequest(const Context& ctx, sdk::httpadapter::ResponseWriter& rw,
                                                     http::Request req, const http::ClientPtr& client) {
  return Proxy->Do(ctx, rw, std::move(req), client);
}

// The result's URL stays empty; the address reaches executeQuery as its own parameter.
Result<AzureResourceGraphQuery> AzureResourceGraphDatasource::buildQuery(const backend::DataQuery& query,
                                                                         const DatasourceInfo& dsInfo) const {
  auto arg = decodeArgQuery(query.JSON);
  if (!arg) return Fail(arg.error());
  auto kql = macros::KqlInterpolate(query, dsInfo, arg->Query.value_or(""));
  if (!kql) return Fail(kql.error());

  AzureResourceGraphQuery out;
  out.RefID = query.RefID;
  out.ResultFormat = arg->ResultFormat.value_or("");
  // An explicit empty format is treated like a missing one.
  if (out.ResultFormat.empty()) out.ResultFormat = dataquery::kResultFormatTable;
  out.JSON = query.JSON;
  out.InterpolatedQuery = std::move(*kql);
  out.TimeRange = query.TimeRange;
  out.QueryType = query.QueryType;
  return out;
}

// Errors keep their origin: a request that cannot be built is returned unchanged, a failed send is
// marked downstream, and a bad status or body is judged by unmarshalResponse.
Result<AzureResourceGraphResponse> AzureResourceGraphDatasource::fetchPage(const Context& ctx,
                                                                            const http::ClientPtr& client,
                                                                            std::string body,
                                                                            const std::string& url) const {
  auto req = createRequest(std::move(body), url);
  if (!req) return Fail(req.error());
  auto resp = client->Do(ctx, std::move(*req));
  if (!resp) return Fail(backend::DownstreamError(resp.error()));
  return unmarshalResponse(std::move(*resp));
}

Result<backend::DataResponse> AzureResourceGraphDatasource::executeQuery(const Context& ctx,
                                                                         const AzureResourceGraphQuery& query,
                                                                         const DatasourceInfo& dsInfo,
                                                                         const http::ClientPtr& client,
                                                                         const std::string& url) const {
  // The row limit and the document are checked before the span opens, so a fault in either costs
  // no request. Failures after that point go through span.Failed.
  auto limit = resourceGraphRowLimit(dsInfo.JSONData);
  if (!limit) return Fail(limit.error());
  auto model = dataquery::DecodeAzureMonitorQuery(query.JSON);
  if (!model) return Fail(model.error());
  // Points into `model`, which stays in scope until the last page has been requested.
  const std::vector<std::string>* subscriptions = listedSubscriptions(query.JSON, *model);

  sdk::tracing::ScopedSpan span(
      ctx, "azure resource graph query",
      {.attributes = {{"interpolated_query", query.InterpolatedQuery},
                      {"from", static_cast<long long>(unixMillis(query.TimeRange.From))},
                      {"until", static_cast<long long>(unixMillis(query.TimeRange.To))},
                      {"datasource_id", static_cast<long long>(dsInfo.DatasourceID)},
                      {"namespace", dsInfo.Namespace}}});
  const auto& trace_id = span.span().GetSpanContext().trace_id;
  Logger.Debug("azure resource graph query", {"traceID", trace_id.IsValid() ? trace_id.Hex() : std::string()});

  auto first = fetchPage(span.ctx(), client, requestBody(query.InterpolatedQuery, subscriptions), url);
  if (!first) return span.Failed(first.error());
  loganalytics::AzureResponseTable table = std::move(first->Data);
  std::string token = std::move(first->SkipToken);
  bool truncated = first->ResultTruncated;

  // Azure answers at most 1,000 rows at a time and offers a token for the
  // rest; the rows of every page are joined into the first page's table.
  for (int page = 2; !token.empty() && table.Rows.size() < *limit; ++page) {
    auto next = fetchPage(span.ctx(), client, requestBody(query.InterpolatedQuery, subscriptions, token), url);
    if (!next) return span.Failed(next.error());
    // Rows are joined without their column names, so a page with other columns would put values
    // under the wrong headings.
    if (!sameColumns(next->Data.Columns, table.Columns)) {
      return span.Failed(backend::DownstreamError(Error::New("Azure Resource Graph answered page " +
                                                             std::to_string(page) + " with other columns than page 1")));
    }
    if (next->Data.Rows.empty()) {
      // A page that adds nothing would only lead to the same request again.
      Logger.Warn("Azure Resource Graph answered an empty page with a token to the next; paging stopped",
                  {"page", page});
      // The truncation notice below requires an empty token; a leftover one would suppress it.
      token.clear();
      truncated = next->ResultTruncated;
      break;
    }
    table.Rows.Append(std::move(next->Data.Rows));
    token = std::move(next->SkipToken);
    // The last page read decides whether the result counts as truncated.
    truncated = next->ResultTruncated;
    Logger.Debug("azure resource graph page", {"page", page, "rows", table.Rows.size()});
  }
  // Must be computed before the cut, after which the size no longer shows a surplus. Exactly 1000
  // rows at a limit of 1000 count as limited only if a token promises more.
  const bool limited = table.Rows.size() > *limit || (table.Rows.size() == *limit && !token.empty());
  table.Rows.Truncate(*limit);

  auto frame = loganalytics::ResponseTableToFrame(table, query.RefID, query.InterpolatedQuery, query.QueryType,
                                                  query.ResultFormat, /*logLimitDisabled=*/false);
  if (!frame) return span.Failed(frame.error());
  // A table without rows yields no frame, so the link and notices are skipped and the answer is
  // empty but successful.
  if (!*frame) return backend::DataResponse{};

  std::string portal;
  // A missing portal route does not fail the query; the link then begins with the explorer's path.
  if (auto route = dsInfo.Routes.find(kAzurePortal); route != dsInfo.Routes.end()) portal = route->second.URL;
  loganalytics::AddPortalDataLink(**frame, argPortalLink(portal, query.InterpolatedQuery));
  // The frame may come without metadata, which the next assignment dereferences.
  if (!(*frame)->Meta) (*frame)->Meta = std::make_shared<sdk::data::FrameMeta>();
  (*frame)->Meta->ExecutedQueryString = requestQueryString();
  // The logs format's own cap may have cut deeper and said so.
  if (limited && (*frame)->Rows() == *limit) {
    (*frame)->AppendNotices({.Severity = sdk::data::NoticeSeverity::kWarning,
                             .Text = loganalytics::RowLimitNotice(*limit)});
  }
  // A token still held here means paging stopped at the row limit, which the notice above covers.
  // Truncation without a token means Azure offered no way to fetch the rest.
  if (truncated && token.empty()) {
    (*frame)->AppendNotices({.Severity = sdk::data::NoticeSeverity::kWarning, .Text = std::string(kTruncatedNotice)});
  }

  backend::DataResponse out;
  out.Frames.push_back(std::move(*frame));
  return out;
}

}  // namespace kv::azmon::resourcegraph
