/*
 * Picks a time grain for a metric query and writes it as an ISO 8601 duration. SetAutoTimeGrain
 * chooses a grain in milliseconds and hands it to CreateISO8601DurationFromIntervalMS. That has
 * FormatInterval render a short form such as "5m", then splits the text back into number and unit
 * to build "PT5M". Because of this detour a duration keeps only its largest whole unit.
 */
#include "azuremonitor/metrics/time_grain.h"

#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/time_math.h"

namespace kv::azmon::metrics {

namespace {

// Units written after the ISO 8601 time designator "T".
constexpr std::array<std::string_view, 4> kTimeUnits = {"hour", "minute", "h", "m"};

// Only the unit's first letter is written, in upper case, so "m" and "minute" both end in "M". 5
// with "m" gives "PT5M", while 1 with "d" is not a time unit and gives "P1D".
std::string createISO8601Duration(int64_t value, std::string_view unit) {
  const char letter = unit.empty() ? '?' : static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
  for (auto u : kTimeUnits) {
    if (unit == u) return "PT" + std::to_string(value) + letter;
  }
  return "P" + std::to_string(value) + letter;
}

}  // namespace

const std::vector<int64_t>& DefaultAllowedTimeGrainsMs() {
  static const std::vector<int64_t> grains = {60000,   300000,   900000,   1800000,
                                              3600000, 21600000, 43200000, 86400000};
  return grains;
}

Result<std::string> SetAutoTimeGrain(int64_t interval_ms, std::vector<int64_t> allowed_grains_ms) {
  // Filling in the defaults first keeps the front() call below valid.
  if (allowed_grains_ms.empty()) allowed_grains_ms = DefaultAllowedTimeGrainsMs();
  int64_t candidate = allowed_grains_ms.front();
  // Relies on ascending grains: each one the interval exceeds moves the choice to its successor.
  // With the defaults, 400000 exceeds 60000 and 300000, so 900000 is chosen ("PT15M"); exactly
  // 300000 exceeds only 60000 and stays at 300000 ("PT5M").
  for (size_t i = 0; i < allowed_grains_ms.size(); ++i) {
    if (interval_ms > allowed_grains_ms[i]) {
      candidate = i + 1 < allowed_grains_ms.size() ? allowed_grains_ms[i + 1] : allowed_grains_ms[i];
    }
  }
  return CreateISO8601DurationFromIntervalMS(candidate);
}

std::string FormatInterval(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  constexpr auto kDay = hours(24);
  constexpr auto kYear = kDay * 365;
  // Tested from the largest unit down, and the division drops the remainder: 90 minutes gives
  // "1h". Zero and negative durations fail every test and end at "1ms".
  if (d >= kYear) return std::to_string(d / kYear) + "y";
  if (d >= kDay) return std::to_string(d / kDay) + "d";
  if (d >= hours(1)) return std::to_string(d / hours(1)) + "h";
  if (d >= minutes(1)) return std::to_string(d / minutes(1)) + "m";
  if (d >= seconds(1)) return std::to_string(d / seconds(1)) + "s";
  if (d >= milliseconds(1)) return std::to_string(d / milliseconds(1)) + "ms";
  return "1ms";
}

Result<std::string> CreateISO8601DurationFromIntervalMS(int64_t interval_ms) {
  // Grains beyond the range of a nanosecond count (either way) are held at
  // its end (about 292 years) rather than wrapping around.
  const auto d = base::DurationSaturating<std::chrono::nanoseconds>(std::chrono::milliseconds(interval_ms));
  const std::string formatted = FormatInterval(d);
  // Must precede the split below, which takes just the last character as the unit and would cut
  // "250ms" into "250m" and "s".
  if (formatted.find("ms") != std::string::npos) return std::string("PT1M");

  const std::string_view digits(formatted.data(), formatted.size() - 1);
  const std::string_view unit(formatted.data() + formatted.size() - 1, 1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Fail(Error::WithSource(
        ErrorSource::kDownstream,
        Error::WithCause("could not parse interval " + std::to_string(interval_ms) +
                             " to an ISO 8601 duration: invalid number " + base::Quote(digits),
                         Error::New("invalid number " + base::Quote(digits)))));
  }
  if (unit == "s" && value <= 59) return std::string("PT1M");
  return createISO8601Duration(value, unit);
}

}  // namespace kv::azmon::metrics
