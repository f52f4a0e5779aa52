#pragma once
// Reading the compact duration text that FormatDuration (format.h) writes.
#include <chrono>
#include <string_view>

#include "base/error.h"

namespace kv::base {

// An optional sign, then one or more decimal numbers, each with an optional
// fraction and a unit of ns, us (or µs, μs), ms, s, m or h: "1h30m", "1.5s",
// "-2us"; "0" alone is zero. The errors read like Go's time package, since
// users meet the same texts in the host: time: invalid duration "x",
// time: missing unit in duration "x", time: unknown unit "u" in duration "x".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kv::base
