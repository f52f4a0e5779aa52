#pragma once
// The "azureMonitor" object of a query document: a metrics query with its
// resources and dimension filters, plus the flat fields of older editors.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "azuremonitor/dataquery/json_fields.h"

namespace kv::azmon::dataquery {

struct AzureMonitorResource {
  std::optional<std::string> Subscription;
  std::optional<std::string> ResourceGroup;
  // For a nested resource, the names of its levels joined by "/".
  std::optional<std::string> ResourceName;
  std::optional<std::string> MetricNamespace;
  std::optional<std::string> Region;

  bool operator==(const AzureMonitorResource&) const = default;
};
KV_JSON_RECORD(AzureMonitorResource);

struct AzureMetricDimension {
  std::optional<std::string> Dimension;
  // "eq", "ne" or "sw".
  std::optional<std::string> Operator;
  std::vector<std::string> Filters;
  // Single value of older editors; folded into Filters when a query is built.
  std::optional<std::string> Filter;

  bool operator==(const AzureMetricDimension&) const = default;
};
KV_JSON_RECORD(AzureMetricDimension);

struct AzureMetricQuery {
  std::vector<AzureMonitorResource> Resources;
  std::optional<std::string> MetricNamespace;
  std::optional<std::string> CustomNamespace;
  std::optional<std::string> MetricName;
  std::optional<std::string> Region;
  // ISO 8601 duration or "auto".
  std::optional<std::string> TimeGrain;
  std::optional<std::string> Aggregation;
  std::vector<AzureMetricDimension> DimensionFilters;
  std::optional<std::string> Top;
  std::vector<int64_t> AllowedTimeGrainsMs;
  std::optional<std::string> Alias;
  std::optional<std::string> TimeGrainUnit;
  // Older single-resource and single-dimension fields.
  std::optional<std::string> Dimension;
  std::optional<std::string> DimensionFilter;
  std::optional<std::string> MetricDefinition;
  std::optional<std::string> ResourceUri;
  std::optional<std::string> ResourceGroup;
  std::optional<std::string> ResourceName;

  bool operator==(const AzureMetricQuery&) const = default;
};
KV_JSON_RECORD(AzureMetricQuery);

// The filter expression of one dimension filter: "A eq 'x' or A eq 'y'" for
// "eq", the parts joined by " and " for any other operator; empty without values.
std::string ConstructFiltersString(const AzureMetricDimension& filter);

}  // namespace kv::azmon::dataquery
