#pragma once
// Deep links into the Azure portal's metrics explorer, showing the chart of
// one series with its filters and grouping.
#include <string>
#include <string_view>

#include "azuremonitor/types/azure_monitor_query.h"

namespace kv::azmon::metrics {

// Portal aggregation codes ("None" 0, "Total" 1, "Minimum" 2, "Maximum" 3,
// "Average" 4, "Count" 7); other names give the code of "Average".
int portalAggregationCode(std::string_view aggregation);
// Portal filter operator codes: "ne" 1, "sw" 3, anything else 0.
int portalOperatorCode(std::string_view op);

// The link to the chart of `resource_id`'s metric under `portal_url`.
std::string getQueryUrl(const types::AzureMonitorQuery& query, std::string_view portal_url,
                        std::string_view resource_id, std::string_view resource_name);

}  // namespace kv::azmon::metrics
