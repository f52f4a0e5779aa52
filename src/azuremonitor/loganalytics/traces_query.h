#pragma once
// Builds the Log Analytics request of an "Azure Traces" or "spanseek" query:
// the components to ask, the generated span KQL and the queries that the
// trace links open.
#include <string>
#include <vector>

#include <re2/re2.h>

#include "azuremonitor/dataquery/service_queries.h"
#include "azuremonitor/types/datasource_info.h"
#include "azuremonitor/types/log_analytics_query.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/records.h"
#include "sdk/log/logger.h"

namespace kv::azmon::loganalytics {

// The span query of a traces query, before macro interpolation, and the
// interpolated queries that the trace links of its result open.
struct TraceQueries {
  std::string Query;
  std::string TraceExploreQuery;
  std::string TraceParentExploreQuery;
  std::string TraceLogsExploreQuery;
};

// The queries of operation `operationID`; without one, the link queries
// open the clicked row's trace, which the host fills in.
Result<TraceQueries> buildTraceQueries(const sdk::backend::DataQuery& query, const DatasourceInfo& dsInfo,
                                       const dataquery::AzureTracesQuery& model, std::string_view operationID,
                                       std::string_view resultFormat,
                                       const std::vector<std::string>& otherResources);

// `appInsightsRegExp` tells Application Insights components from other
// resources. A "spanseek" query looks its operation up across the
// components of the datasource's default subscription.
Result<types::AzureLogAnalyticsQuery> buildAppInsightsQuery(const Context& ctx, const sdk::backend::DataQuery& query,
                                                            const DatasourceInfo& dsInfo, const RE2& appInsightsRegExp,
                                                            const sdk::log::Logger& logger);

}  // namespace kv::azmon::loganalytics
