#include "azuremonitor/route_timeouts.h"

#include <cmath>
#include <limits>

#include "azuremonitor/route_names.h"
#include "base/json_reader.h"

namespace kv::azmon {

std::chrono::nanoseconds secondsToDuration(double seconds) {
  const double ns = seconds * 1e9;
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(ns)) return std::chrono::nanoseconds::zero();
  if (ns >= kLimit) return std::chrono::nanoseconds::max();
  if (ns <= -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

std::chrono::nanoseconds resolveTimeout(std::string_view route_name, const AzureMonitorSettings& settings,
                                        std::optional<std::chrono::nanoseconds> legacy) {
  const std::optional<double>* setting = nullptr;
  std::chrono::nanoseconds fallback{0};
  if (route_name == kAzureMonitor || route_name == kAzurePortal || route_name == kAzureMonitorBatchMetrics) {
    setting = &settings.MetricsTimeout;
    fallback = kDefaultMetricsTimeout;
  } else if (route_name == kAzureResourceGraph) {
    setting = &settings.ResourceGraphTimeout;
    fallback = kDefaultResourceGraphTimeout;
  } else if (route_name == kAzureLogAnalytics || route_name == kAzureTraces || route_name == kSpanSeek) {
    setting = &settings.LogsTimeout;
    fallback = kDefaultLogsTimeout;
  } else {
    return std::chrono::nanoseconds{0};
  }
  // A configured 0 passes this test and gives a zero duration, which a route treats as no limit. A
  // setting of -1 fails it and falls through to the legacy value, then to the default.
  if (setting->has_value() && **setting >= 0) return secondsToDuration(**setting);
  if (legacy) return *legacy;
  return fallback;
}

std::optional<std::chrono::nanoseconds> legacyTimeout(const nlohmann::json& json_data) {
  const nlohmann::json* v = base::FindMember(json_data, "timeout");
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double seconds = v->get<double>();
  if (seconds < 0) return std::nullopt;
  return secondsToDuration(seconds);
}

}  // namespace kv::azmon
