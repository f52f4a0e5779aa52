/*
 * Reads interval texts typed by users into nanoseconds. ParseIntervalString strips the angle
 * brackets and handles bare seconds, then hands the rest to ParseCalendarDuration, which tries the
 * four calendar units before the general duration parser. Whole-number amounts go through one
 * overflow-checked multiplication, and each failure is marked as downstream.
 */
#include "azuremonitor/time/interval.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/duration.h"
#include "base/format.h"

namespace kv::azmon::time {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kSecond = 1000000000LL;

std::unexpected<Error> downstream(Error err) { return Fail(Error::WithSource(ErrorSource::kDownstream, err)); }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `digits` (all decimal digits) times `unit` nanoseconds; out of range is an
// error naming the whole text.
Result<nanoseconds> scaled(std::string_view digits, int64_t unit, std::string_view text) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char c : digits) {
    // Tests before multiplying, since signed overflow is undefined. With n at 922337203685477580,
    // a next digit of 7 just reaches the int64 maximum and is accepted, while 8 is rejected.
    if (n > (kMax - (c - '0')) / 10) return downstream(Error::New("time: invalid duration " + base::Quote(text)));
    n = n * 10 + (c - '0');
  }
  // The division keeps the product within range: 292y fits, but 300y is about 9.47e18 ns and
  // fails.
  if (n > kMax / unit) return downstream(Error::New("time: invalid duration " + base::Quote(text)));
  return nanoseconds(n * unit);
}

}  // namespace

Result<nanoseconds> ParseCalendarDuration(std::string_view text) {
  if (text.empty()) return downstream(Error::New("empty input"));
  const std::string_view digits = text.substr(0, text.size() - 1);
  if (allDigits(digits)) {
    // Case matters: "5M" is five months, while "5m" matches no case here and is read as minutes by
    // the general parser. A lone "d" has no digits and also goes there.
    switch (text.back()) {
      case 'd': return scaled(digits, 24 * 3600 * kSecond, text);
      case 'w': return scaled(digits, 7 * 24 * 3600 * kSecond, text);
      case 'M': return scaled(digits, 2629800 * kSecond, text);   // 30.4375 days
      case 'y': return scaled(digits, 31557600 * kSecond, text);  // 365.25 days
      default: break;
    }
  }
  auto d = base::ParseDuration(text);
  if (!d) return downstream(d.error());
  return *d;
}

Result<nanoseconds> ParseIntervalString(std::string_view text) {
  if (text.empty()) return downstream(Error::New("invalid interval"));
  if (text.front() == '<') text.remove_prefix(1);
  // Text that was just "<" is empty by now, so the check must come before back(). Both "<" and
  // "<>" end as empty text and fail with "empty input" from ParseCalendarDuration.
  if (!text.empty() && text.back() == '>') text.remove_suffix(1);
  if (allDigits(text)) return scaled(text, kSecond, text);
  return ParseCalendarDuration(text);
}

}  // namespace kv::azmon::time
