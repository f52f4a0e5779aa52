/*
 * Builds one Log Analytics request by filling a result record step by step from the decoded query
 * JSON. The first resource shapes the path and the Application Insights test, while the full list
 * goes into the request and the tier checks. Order matters: the tier checks read the resources
 * already stored, and the URL needs both the component test and the tier result. The first failure
 * ends the build, so a half-filled request is not returned.
 */
#include "azuremonitor/loganalytics/build_query.h"

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "azuremonitor/macros/kql_macros.h"
#include "base/format.h"

namespace kv::azmon::loganalytics {

namespace {

// Serves twice: as the dashboard time column when the model names none, and as the default column
// handed to the macro interpolation.
constexpr char kDefaultTimeColumn[] = "TimeGenerated";

Error downstream(std::string message) { return Error::WithSource(ErrorSource::kDownstream, Error::New(std::move(message))); }

// A datasource setting that is true only when it is a JSON boolean true.
bool settingEnabled(const DatasourceInfo& dsInfo, const char* key) {
  // The type test must come before get<bool>(), which throws on other JSON types. The text "true"
  // or the number 1 therefore counts as off.
  auto it = dsInfo.JSONData.find(key);
  return it != dsInfo.JSONData.end() && it->is_boolean() && it->get<bool>();
}

// Whether the query may run on a reduced log tier; an unusable tier is the
// user's error.
Result<bool> basicLogs(const dataquery::AzureLogsQuery& model, const std::vector<std::string>& resources,
                       const DatasourceInfo& dsInfo, bool fromAlert) {
  // When the flag is unset or false, neither the tier nor the resources are checked.
  if (!model.BasicLogsQuery.value_or(false)) return false;
  const std::string tier = model.LogTier.value_or(std::string(dataquery::kLogTierBasic));
  bool enabled;
  if (tier == dataquery::kLogTierBasic) {
    enabled = settingEnabled(dsInfo, "basicLogsEnabled");
  } else if (tier == dataquery::kLogTierAuxiliary) {
    enabled = settingEnabled(dsInfo, "auxiliaryLogsEnabled");
  } else {
    return Fail(downstream("unsupported Logs query tier " + base::Quote(tier)));
  }
  // A disabled tier is reported last, so an alert query on a disabled tier gets the alert message.
  if (fromAlert) return Fail(downstream(tier + " Logs queries cannot be used for alerts"));
  // An empty list is refused as well, which is what a query naming only a Workspace arrives with.
  if (resources.size() != 1) return Fail(downstream(tier + " Logs queries cannot be run against multiple resources"));
  if (base::ToLower(resources[0]).find("microsoft.operationalinsights/workspaces") == std::string::npos) {
    return Fail(downstream(tier + " Logs queries may only be run against Log Analytics workspaces"));
  }
  if (!enabled) return Fail(downstream(tier + " Logs queries are disabled for this data source"));
  return true;
}

}  // namespace

const RE2* appInsightsRegExp() {
  // Compiled once, on the first call; the returned pointer stays valid for later callers.
  static const RE2 re("(?i)providers/microsoft.insights/components");
  return re.ok() ? &re : nullptr;
}

std::string logsQueryPath(std::string_view resource, bool appInsights, bool basicLogs) {
  const std::string_view op = basicLogs ? "search" : "query";
  if (resource.starts_with("/subscriptions/")) {
    // The reduced tier has no effect here: ".../components/app1" gives "v1/apps/app1/query" either
    // way.
    if (appInsights) return "v1/apps/" + std::string(resource.substr(resource.rfind('/') + 1)) + "/query";
    return "v1" + std::string(resource) + "/" + std::string(op);
  }
  return "v1/workspaces/" + std::string(resource) + "/" + std::string(op);
}

Result<types::AzureLogAnalyticsQuery> buildLogAnalyticsQuery(const sdk::backend::DataQuery& query,
                                                             const DatasourceInfo& dsInfo, const RE2& appInsights,
                                                             bool fromAlert) {
  auto decoded = dataquery::DecodeAzureMonitorQuery(query.JSON);
  if (!decoded) {
    return Fail(Error::Wrap("failed to decode the Azure Log Analytics query object from JSON", decoded.error()));
  }
  if (!decoded->AzureLogAnalytics) {
    // Nothing to run: say so instead of querying an empty workspace path.
    return Fail(downstream("query " + query.RefID + ": the Log Analytics query has no azureLogAnalytics object"));
  }
  const dataquery::AzureLogsQuery& model = *decoded->AzureLogAnalytics;

  types::AzureLogAnalyticsQuery out;
  out.RefID = query.RefID;
  out.ResultFormat = model.ResultFormat.value_or("");
  // Covers both a missing format and one sent as an empty string.
  if (out.ResultFormat.empty()) out.ResultFormat = dataquery::kResultFormatTimeSeries;

  std::string path_resource;
  // Precedence is the list, then the single resource, then the workspace. The workspace case
  // leaves out.Resources empty.
  if (!model.Resources.empty()) {
    out.Resources = model.Resources;
    path_resource = model.Resources.front();
  } else if (model.Resource && !model.Resource->empty()) {
    out.Resources = {*model.Resource};
    path_resource = *model.Resource;
  } else {
    path_resource = model.Workspace.value_or("");
  }
  out.AppInsightsQuery = RE2::PartialMatch(path_resource, appInsights);

  auto basic = basicLogs(model, out.Resources, dsInfo, fromAlert);
  if (!basic) return Fail(basic.error());
  out.BasicLogs = *basic;

  out.DashboardTime = model.DashboardTime.value_or(false);
  if (out.DashboardTime) out.TimeColumn = model.TimeColumn.value_or(kDefaultTimeColumn);

  out.URL = logsQueryPath(path_resource, out.AppInsightsQuery, out.BasicLogs);

  auto kql = macros::KqlInterpolate(query, dsInfo, model.Query.value_or(""), kDefaultTimeColumn);
  if (!kql) return Fail(kql.error());
  out.Query = std::move(*kql);

  out.JSON = query.JSON;
  out.TimeRange = query.TimeRange;
  out.QueryType = query.QueryType;
  return out;
}

}  // namespace kv::azmon::loganalytics
