#pragma once
// Building a Log Analytics request from one "Azure Log Analytics" query:
// the resources, the Application Insights test, the reduced log tiers, the
// dashboard time scope, the API path and the interpolated KQL.
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "azuremonitor/types/datasource_info.h"
#include "azuremonitor/types/log_analytics_query.h"
#include "base/error.h"
#include "sdk/backend/records.h"

namespace kv::azmon::loganalytics {

// "(?i)providers/microsoft.insights/components": the resource is an
// Application Insights component. Null when the pattern does not compile.
const RE2* appInsightsRegExp();

// The API path of a query relative to the service base URL: "v1/apps/<name>/
// query" for a component, "v1<resource>/<op>" for other resource paths,
// "v1/workspaces/<workspace>/<op>" for a workspace ID; <op> is "search" on a
// reduced log tier and "query" otherwise.
std::string logsQueryPath(std::string_view resource, bool appInsights, bool basicLogs);

// Builds the request of one query. Faults of the model, the tier and the
// macros are returned with their source ("downstream" for the user's input).
Result<types::AzureLogAnalyticsQuery> buildLogAnalyticsQuery(const sdk::backend::DataQuery& query,
                                                             const DatasourceInfo& dsInfo, const RE2& appInsights,
                                                             bool fromAlert);

}  // namespace kv::azmon::loganalytics
