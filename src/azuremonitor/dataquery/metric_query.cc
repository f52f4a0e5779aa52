/*
 * Lists the JSON members of a metrics query and of its two nested records, from which the codec
 * macros build the reading and writing, and puts one dimension filter into expression text.
 */
#include "azuremonitor/dataquery/metric_query.h"

#include "azuremonitor/dataquery/json_element_fields.h"
#include "azuremonitor/dataquery/json_ondemand_fields.h"

namespace kv::azmon::dataquery {

namespace {

KV_JSON_MEMBERS(AzureMonitorResource) {
  f("subscription", r.Subscription)("resourceGroup", r.ResourceGroup)("resourceName", r.ResourceName);
  f("metricNamespace", r.MetricNamespace)("region", r.Region);
}

KV_JSON_MEMBERS(AzureMetricDimension) {
  f("dimension", r.Dimension)("operator", r.Operator);
  f.Opt("filters", r.Filters);
  f("filter", r.Filter);
}

// The order of the members counts: where several hold values of the wrong type, the error names
// the one listed first, so wrong "resources" and "top" report "resources".
KV_JSON_MEMBERS(AzureMetricQuery) {
  f.Opt("resources", r.Resources);
  f("metricNamespace", r.MetricNamespace)("customNamespace", r.CustomNamespace);
  f("metricName", r.MetricName)("region", r.Region)("timeGrain", r.TimeGrain);
  f("aggregation", r.Aggregation);
  f.Opt("dimensionFilters", r.DimensionFilters);
  f("top", r.Top);
  f.Opt("allowedTimeGrainsMs", r.AllowedTimeGrainsMs);
  f("alias", r.Alias)("timeGrainUnit", r.TimeGrainUnit)("dimension", r.Dimension);
  f("dimensionFilter", r.DimensionFilter)("metricDefinition", r.MetricDefinition);
  f("resourceUri", r.ResourceUri)("resourceGroup", r.ResourceGroup)("resourceName", r.ResourceName);
}

}  // namespace

KV_JSON_RECORD_CODEC(AzureMonitorResource)
KV_JSON_RECORD_CODEC(AzureMetricDimension)
KV_JSON_RECORD_CODEC(AzureMetricQuery)

std::string ConstructFiltersString(const AzureMetricDimension& filter) {
  // The conditional yields a new string, not the member itself; the reference keeps it alive to
  // the end of the function.
  const std::string& name = filter.Dimension ? *filter.Dimension : std::string();
  const std::string& op = filter.Operator ? *filter.Operator : std::string();
  // The comparison is exact: "EQ" or an absent operator joins with " and ".
  const std::string_view sep = op == "eq" ? " or " : " and ";
  std::string out;
  for (size_t i = 0; i < filter.Filters.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(name).append(" ").append(op).append(" '").append(filter.Filters[i]).append("'");
  }
  return out;
}

}  // namespace kv::azmon::dataquery
