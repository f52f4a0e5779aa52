/*
 * Holds a metrics answer as a tree of plain values: the response lists metrics, a metric lists its
 * time series, and a series pairs its metadata values with its data points. The types have no
 * behavior of their own and own all their data, so a copy is independent of the source.
 */
#pragma once
// The Azure Monitor metrics REST answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/backend/records.h"

namespace kv::azmon::types {

struct AzureMetricName {
  std::string Value;
  std::string LocalizedValue;
};

struct AzureMetricMetadataValue {
  AzureMetricName Name;
  std::string Value;
};

struct AzureMetricTimeseriesData {
  sdk::backend::Time TimeStamp{};
  // An empty optional keeps an aggregation without a value apart from a measured zero.
  std::optional<double> Average;
  std::optional<double> Total;
  std::optional<double> Count;
  std::optional<double> Maximum;
  std::optional<double> Minimum;
};

struct AzureMetricTimeseries {
  std::vector<AzureMetricMetadataValue> MetadataValues;
  std::vector<AzureMetricTimeseriesData> Data;
};

struct AzureMetricValue {
  std::string ID;
  std::string Type;
  AzureMetricName Name;
  std::string Unit;
  std::vector<AzureMetricTimeseries> Timeseries;
};

struct AzureMonitorResponse {
  int64_t Cost = 0;
  std::string Timespan;
  std::string Interval;
  std::vector<AzureMetricValue> Value;
  std::string Namespace;
  std::string Resourceregion;
};

}  // namespace kv::azmon::types
