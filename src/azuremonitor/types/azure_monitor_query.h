#pragma once
// A metrics request built from one query: the resource-manager path, the URL
// query parameters, the filter and what the response handling needs.
#include <map>
#include <string>
#include <vector>

#include "azuremonitor/dataquery/metric_query.h"
#include "azuremonitor/types/query_params.h"
#include "sdk/backend/records.h"

namespace kv::azmon::types {

struct AzureMonitorQuery {
  // Path relative to the resource-manager base URL, without query string.
  std::string URL;
  // The encoded query string of Params as it stood before any "$filter".
  std::string Target;
  QueryParams Params;
  std::string RefID;
  // Legend template; empty when the query has none.
  std::string Alias;
  sdk::backend::TimeRange TimeRange;
  // Filter expression sent in the request body when several resources share one request.
  std::string BodyFilter;
  std::vector<dataquery::AzureMetricDimension> Dimensions;
  // Keyed by resource URI in lower case.
  std::map<std::string, dataquery::AzureMonitorResource> Resources;
  std::string Subscription;
};

}  // namespace kv::azmon::types
