/*
 * Turns a decoded traces query into a complete Log Analytics request. buildAppInsightsQuery picks
 * the resources, widens them with the components correlated to the operation, has
 * buildTraceQueries generate the KQL, and fills the request. The main span query leaves
 * buildTraceQueries with its macros unexpanded and is interpolated by the caller, while the three
 * link queries are already interpolated. A span seek starts from a subscription instead of the
 * editor's resources and continues with the components found there.
 */
#include "azuremonitor/loganalytics/traces_query.h"

#include <algorithm>
#include <set>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "azuremonitor/loganalytics/build_query.h"
#include "azuremonitor/loganalytics/correlation.h"
#include "azuremonitor/loganalytics/traces_kql.h"
#include "azuremonitor/macros/kql_macros.h"
#include "azuremonitor/utils/error_source.h"
#include "azuremonitor/utils/subscriptions.h"
#include "base/format.h"

namespace kv::azmon::loganalytics {

namespace {

// Trace results are always scoped to the dashboard time on this column.
constexpr char kTracesTimeColumn[] = "timestamp";
constexpr char kDefaultTimeColumn[] = "TimeGenerated";

// "failed to ...: <cause text>", keeping the cause's error source.
Error withCauseText(std::string context, const Error& cause) {
  // Only the cause's text and source are carried over; the cause itself is not wrapped.
  return utils::ApplySourceFromError(Error::New(context + ": " + cause.Message()), cause);
}

}  // namespace

Result<TraceQueries> buildTraceQueries(const sdk::backend::DataQuery& query, const DatasourceInfo& dsInfo,
                                       const dataquery::AzureTracesQuery& model, std::string_view operationID,
                                       std::string_view resultFormat,
                                       const std::vector<std::string>& otherResources) {
  // Operation and parent are the only inputs that vary between the span queries; the rest is bound
  // here so that they cover the same tables, filters and resources.
  auto spans = [&](std::string_view operation, std::optional<std::string_view> parent) {
    return buildTracesQuery({.OperationID = operation,
                             .ParentSpanID = parent,
                             .TraceTypes = &model.TraceTypes,
                             .Filters = &model.Filters,
                             .ResultFormat = resultFormat,
                             .OtherResources = &otherResources});
  };
  // Without an operation the result can hold many traces, so the link queries carry the
  // placeholder for the clicked row's trace.
  const std::string_view trace = operationID.empty() ? std::string_view(kTraceIDField) : operationID;

  TraceQueries out;
  out.Query = spans(operationID, std::nullopt);
  // With a fixed operation both texts would be identical, so the first is reused. Without one, the
  // main query has no operation filter while the link query needs one.
  const std::string trace_query = operationID.empty() ? spans(trace, std::nullopt) : out.Query;
  const std::string parent_query = spans(trace, kParentSpanIDField);
  const std::string logs_query = buildTracesLogsQuery(trace, otherResources);

  // `what` ends up in the message, as in "failed to create traces explore query: ..." followed by
  // the cause. `into` is written only on success.
  auto interpolate = [&](const std::string& kql, const char* what, std::string& into) -> Status {
    auto text = macros::KqlInterpolate(query, dsInfo, kql, kDefaultTimeColumn);
    if (!text) return Fail(withCauseText(std::string("failed to create ") + what, text.error()));
    into = std::move(*text);
    return {};
  };
  if (auto st = interpolate(trace_query, "traces explore query", out.TraceExploreQuery); !st) {
    return Fail(st.error());
  }
  if (auto st = interpolate(parent_query, "parent span traces explore query", out.TraceParentExploreQuery); !st) {
    return Fail(st.error());
  }
  if (auto st = interpolate(logs_query, "traces logs explore query", out.TraceLogsExploreQuery); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<types::AzureLogAnalyticsQuery> buildAppInsightsQuery(const Context& ctx, const sdk::backend::DataQuery& query,
                                                            const DatasourceInfo& dsInfo, const RE2& appInsightsRegExp,
                                                            const sdk::log::Logger& logger) {
  auto decoded = dataquery::DecodeAzureMonitorQuery(query.JSON);
  if (!decoded) {
    return Fail(Error::WithCause(
        "failed to decode the Azure Traces query object from JSON: " + decoded.error().Message(), decoded.error()));
  }
  // A query without a traces section goes on with an empty model, and then fails at the resource
  // check unless it is a span seek.
  const dataquery::AzureTracesQuery model = decoded->AzureTraces.value_or(dataquery::AzureTracesQuery{});
  const bool span_seek = query.QueryType == dataquery::kQueryTypeTraceExemplar;

  // A missing format and an empty one both mean "table".
  const std::string result_format =
      model.ResultFormat.value_or("").empty() ? std::string(dataquery::kResultFormatTable) : *model.ResultFormat;

  std::vector<std::string> resources = model.Resources;
  if (span_seek) {
    auto subscription = utils::GetFirstSubscriptionOrDefault(ctx, dsInfo, logger);
    if (!subscription) {
      return Fail(utils::ApplySourceFromError(
          Error::WithCause("failed to retrieve subscription for trace exemplars query: " +
                               subscription.error().Message(),
                           subscription.error()),
          subscription.error()));
    }
    // Replaces whatever resources the editor sent; the subscription path serves as the starting
    // point of the correlation lookup.
    resources = {"/subscriptions/" + *subscription};
  }
  if (resources.empty()) return Fail("no resources specified for Azure traces query");

  std::string primary = resources.front();
  const bool app_insights = RE2::PartialMatch(primary, appInsightsRegExp);

  std::set<std::string> others;
  // Lower-casing merges paths that differ only in case. With /A, /b and /B, the primary is /A and
  // the others shrink to /b.
  if (resources.size() > 1) {
    for (const std::string& resource : resources) others.insert(base::ToLower(resource));
    others.erase(base::ToLower(primary));
  }
  const std::string operation_id = model.OperationId.value_or("");
  if (!operation_id.empty()) {
    // The set is moved into the call, so `others` must not be read again until the result is
    // assigned below.
    auto correlated = getCorrelationWorkspaces(ctx, primary, std::move(others), dsInfo, operation_id);
    if (!correlated) {
      return Fail(withCauseText("failed to retrieve correlation resources for operation ID - " + operation_id,
                                correlated.error()));
    }
    others = std::move(*correlated);
  }
  // std::set keeps its members in ascending order.
  std::vector<std::string> other_list(others.begin(), others.end());

  if (span_seek) {
    // This also catches a span seek without an operation ID: no lookup runs, and its single
    // subscription path leaves no others.
    if (other_list.empty()) {
      return Fail("no correlation resources found for trace exemplar query with operation ID: " + operation_id);
    }
    resources = other_list;
    // The subscription path was only a means to search; the request goes to the first correlated
    // component in ascending order.
    primary = resources.front();
  }

  // Runs after the resource list is final, because the KQL names the other components in its app()
  // sources.
  auto trace_queries = buildTraceQueries(query, dsInfo, model, operation_id, result_format, other_list);
  if (!trace_queries) return Fail(trace_queries.error());

  auto text = macros::KqlInterpolate(query, dsInfo, trace_queries->Query, kDefaultTimeColumn);
  if (!text) return Fail(text.error());

  types::AzureLogAnalyticsQuery built;
  built.RefID = query.RefID;
  built.ResultFormat = result_format;
  built.URL = logsQueryPath(primary, app_insights, /*basicLogs=*/false);
  built.TraceExploreQuery = std::move(trace_queries->TraceExploreQuery);
  built.TraceParentExploreQuery = std::move(trace_queries->TraceParentExploreQuery);
  built.TraceLogsExploreQuery = std::move(trace_queries->TraceLogsExploreQuery);
  // The data links decode this JSON again once the result is back, so it is passed on unchanged.
  built.JSON = query.JSON;
  built.TimeRange = query.TimeRange;
  built.Query = std::move(*text);
  // For an ordinary query this is still the editor's list, even if correlation found more
  // components; those are reached through the KQL.
  built.Resources = std::move(resources);
  built.QueryType = query.QueryType;
  built.AppInsightsQuery = app_insights;
  // Scopes the request to the time range by TimeColumn, instead of relying on a time filter in the
  // KQL.
  built.DashboardTime = true;
  built.TimeColumn = kTracesTimeColumn;
  built.BasicLogs = false;
  return built;
}

}  // namespace kv::azmon::loganalytics
