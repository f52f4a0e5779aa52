#pragma once
// Turns a metrics data query into the resource-manager metrics request.
#include <string>
#include <string_view>
#include <vector>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "azuremonitor/types/azure_monitor_query.h"
#include "azuremonitor/types/datasource_info.h"
#include "base/error.h"
#include "sdk/backend/records.h"

namespace kv::azmon::metrics {

// Resource-manager metrics API version of every request built here.
inline constexpr std::string_view kMetricsAPIVersion = "2021-05-01";

// Builds the request of one query. The datasource's default subscription
// stands in for resources that name none.
Result<types::AzureMonitorQuery> buildQuery(const sdk::backend::DataQuery& query,
                                            const types::DatasourceInfo& datasource);
// The same with the default subscription ID given directly.
Result<types::AzureMonitorQuery> buildQuery(const sdk::backend::DataQuery& query,
                                            std::string_view default_subscription);
// The same from the query's model, already decoded from its JSON.
Result<types::AzureMonitorQuery> buildQuery(const sdk::backend::DataQuery& query,
                                            dataquery::AzureMonitorQuery model,
                                            std::string_view default_subscription);

// The URL query parameters of a metric query (without "$filter"). The texts
// they take (aggregation, time grain, metric name and namespace, region, top)
// are moved out of `metric_query`.
Result<types::QueryParams> getParams(
    dataquery::AzureMetricQuery& metric_query, const sdk::backend::DataQuery& query);

}  // namespace kv::azmon::metrics
