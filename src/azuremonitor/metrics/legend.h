#pragma once
// Series names from the legend template ("alias") of a metrics query.
#include <map>
#include <string>
#include <string_view>

#include "azuremonitor/types/azure_monitor_query.h"
#include "azuremonitor/types/metrics_response.h"

namespace kv::azmon::metrics {

// Replaces each "{{ key }}" placeholder of the query's alias: subscriptionid,
// subscription, resourcegroup, namespace, resourcename, metric,
// dimensionname, dimensionvalue, or any label name (without regard to case).
// A placeholder that names nothing known stays as written.
std::string formatAzureMonitorLegendKey(const types::AzureMonitorQuery& query, std::string_view resource_id,
                                        const types::AzureMonitorResponse& response,
                                        const std::map<std::string, std::string>& labels,
                                        std::string_view subscription_name);

}  // namespace kv::azmon::metrics
