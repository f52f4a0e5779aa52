/*
 * Holds the service objects as plain data, together with texts their fields can be compared with.
 * Result format and log tier are kept as strings rather than enums, so a value outside the
 * constants still fits in its record. An optional field can tell a missing value from an empty
 * text or false; a list field has no such state, and an empty list stands for both.
 */
#pragma once
// The per-service objects of a query document other than metrics: Log
// Analytics, Resource Graph, Application Insights traces and health models.
#include <optional>
#include <string>
#include <vector>

#include "azuremonitor/dataquery/builder_query.h"
#include "azuremonitor/dataquery/json_fields.h"

namespace kv::azmon::dataquery {

// Values the backend compares; others pass unchanged.
inline constexpr std::string_view kQueryTypeAzureMonitor = "Azure Monitor";
inline constexpr std::string_view kQueryTypeAzureLogAnalytics = "Azure Log Analytics";
inline constexpr std::string_view kQueryTypeAzureResourceGraph = "Azure Resource Graph";
inline constexpr std::string_view kQueryTypeAzureTraces = "Azure Traces";
// Unlike the query types above, this is a single lower-case word. Comparing a string_view is
// exact, so "Spanseek" does not match.
inline constexpr std::string_view kQueryTypeTraceExemplar = "spanseek";

inline constexpr std::string_view kResultFormatTable = "table";
inline constexpr std::string_view kResultFormatTimeSeries = "time_series";
inline constexpr std::string_view kResultFormatTrace = "trace";
inline constexpr std::string_view kResultFormatLogs = "logs";

inline constexpr std::string_view kLogTierBasic = "Basic";
inline constexpr std::string_view kLogTierAuxiliary = "Auxiliary";

// The "azureLogAnalytics" object.
struct AzureLogsQuery {
  std::optional<std::string> Query;
  std::optional<std::string> ResultFormat;
  std::vector<std::string> Resources;
  // Has three states: absent, false and true. Testing the optional itself tells only whether a
  // value is present, so a present false has to be read through the value.
  std::optional<bool> DashboardTime;
  std::optional<std::string> TimeColumn;
  std::optional<bool> BasicLogsQuery;
  std::optional<std::string> LogTier;
  std::optional<std::string> Workspace;
  std::optional<std::string> Mode;
  std::optional<BuilderQueryExpression> BuilderQuery;
  // Single resource of older editors.
  std::optional<std::string> Resource;
  std::optional<bool> IntersectTime;
  // Compares field by field; an absent optional differs from one that holds "" or false.
  bool operator==(const AzureLogsQuery&) const = default;
};
KV_JSON_RECORD(AzureLogsQuery);

// The "azureResourceGraph" object.
struct AzureResourceGraphQuery {
  std::optional<std::string> Query;
  std::optional<std::string> ResultFormat;
  std::optional<std::string> Scope;
  bool operator==(const AzureResourceGraphQuery&) const = default;
};
KV_JSON_RECORD(AzureResourceGraphQuery);

// Its texts are not optional, unlike those of the query records: a filter built without values has
// empty strings, which cannot be told from missing ones.
struct AzureTracesFilter {
  std::string Property;
  std::string Operation;
  std::vector<std::string> Filters;
  bool operator==(const AzureTracesFilter&) const = default;
};
KV_JSON_RECORD(AzureTracesFilter);

// The "azureTraces" object.
struct AzureTracesQuery {
  std::optional<std::string> ResultFormat;
  std::vector<std::string> Resources;
  std::optional<std::string> OperationId;
  std::vector<std::string> TraceTypes;
  std::vector<AzureTracesFilter> Filters;
  std::optional<std::string> Query;
  bool operator==(const AzureTracesQuery&) const = default;
};
KV_JSON_RECORD(AzureTracesQuery);

// The "azureHealthModels" object.
struct AzureHealthModelsQuery {
  std::optional<std::string> HealthModelResourceId;
  std::optional<std::string> QueryType;
  bool operator==(const AzureHealthModelsQuery&) const = default;
};
KV_JSON_RECORD(AzureHealthModelsQuery);

}  // namespace kv::azmon::dataquery
