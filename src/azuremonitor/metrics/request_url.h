#pragma once
// The URL of a resource-manager metrics request: the query's path under the
// base URL's, with the query's parameters.
#include <string>
#include <string_view>

#include "azuremonitor/types/azure_monitor_query.h"
#include "base/error.h"

namespace kv::azmon::metrics {

// The base URL parsed and the query's escaped path joined to its path and
// cleaned. A base that is not absolute fails with
// "failed to create request: <why>".
Result<std::string> metricsRequestURL(const std::string& base_url, const types::AzureMonitorQuery& query);

// The same through the URL parser every time: what metricsRequestURL
// answers, for every base and path.
Result<std::string> parsedMetricsRequestURL(std::string_view base_url, const types::AzureMonitorQuery& query);

}  // namespace kv::azmon::metrics
