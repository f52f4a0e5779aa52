#pragma once
// Time grains of metric queries: the automatic choice and ISO 8601 durations.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv::azmon::metrics {

// 1, 5, 15 and 30 minutes, 1, 6 and 12 hours, 1 day.
const std::vector<int64_t>& DefaultAllowedTimeGrainsMs();

// The smallest allowed grain not below the interval (the largest when the
// interval exceeds them all), as an ISO 8601 duration. An empty list means
// the default grains.
Result<std::string> SetAutoTimeGrain(int64_t interval_ms, std::vector<int64_t> allowed_grains_ms);

// The host's short unit form of a duration, truncated to its largest whole
// unit: "2y", "3d", "6h", "5m", "30s", "250ms"; below 1ms "1ms".
std::string FormatInterval(std::chrono::nanoseconds d);

// "PT5M", "PT6H", "P1D", "P1Y"; anything below a minute gives "PT1M".
Result<std::string> CreateISO8601DurationFromIntervalMS(int64_t interval_ms);

}  // namespace kv::azmon::metrics
