#pragma once
// Time limits of the routes, from the datasource's per-service settings or
// its older single "timeout" member.
#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "azuremonitor/types/settings.h"

namespace kv::azmon {

inline constexpr std::chrono::seconds kDefaultMetricsTimeout{30};
inline constexpr std::chrono::seconds kDefaultResourceGraphTimeout{30};
inline constexpr std::chrono::seconds kDefaultLogsTimeout{180};

// The limit of one route: its service's setting when present and not
// negative, else the legacy limit, else the service's default. Routes of
// other names get no limit (zero).
std::chrono::nanoseconds resolveTimeout(std::string_view route_name, const AzureMonitorSettings& settings,
                                        std::optional<std::chrono::nanoseconds> legacy);

// The "timeout" member in seconds when it is a number that is not negative.
std::optional<std::chrono::nanoseconds> legacyTimeout(const nlohmann::json& json_data);

// Seconds (fractions kept) as a duration, truncated to whole nanoseconds;
// values beyond the largest duration are clamped to it.
std::chrono::nanoseconds secondsToDuration(double seconds);

}  // namespace kv::azmon
