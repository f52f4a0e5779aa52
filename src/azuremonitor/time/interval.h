#pragma once
// Interval texts that users type in query editors and datasource settings:
// "30" (seconds), "<10s>", "1h30m", "2d", "1w", "1M", "1y".
#include <chrono>
#include <string_view>

#include "base/error.h"

namespace kv::azmon::time {

// Days, weeks, months (30.4375 days) or years (365.25 days) written as whole
// digits and one of "d", "w", "M", "y"; anything else is read as a compact
// duration ("1h30m", "1.5s", "250ms"). Empty text fails with "empty input".
Result<std::chrono::nanoseconds> ParseCalendarDuration(std::string_view text);

// An interval as typed: one leading "<" and one trailing ">" are dropped,
// digits alone count as seconds, the rest is a calendar duration. Empty
// text fails with "invalid interval". Every error has the downstream source:
// the text comes from the user, not from a fault of the plugin.
Result<std::chrono::nanoseconds> ParseIntervalString(std::string_view text);

}  // namespace kv::azmon::time
