#pragma once
// Names of the services of a datasource; the same texts name the routes, the
// services and the query executors.
namespace kv::azmon {

inline constexpr const char kAzureMonitor[] = "Azure Monitor";
inline constexpr const char kAzureLogAnalytics[] = "Azure Log Analytics";
inline constexpr const char kAzureResourceGraph[] = "Azure Resource Graph";
inline constexpr const char kAzureTraces[] = "Azure Traces";
inline constexpr const char kSpanSeek[] = "spanseek";
inline constexpr const char kAzurePortal[] = "Azure Portal";
inline constexpr const char kAzureMonitorBatchMetrics[] = "Azure Monitor Batch Metrics";

}  // namespace kv::azmon
