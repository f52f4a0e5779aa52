/*
 * Reads duration text as an unsigned magnitude and applies the sign last. Each turn of the main
 * loop takes one number and its unit from the front of the text and adds their nanoseconds to the
 * total, so units may repeat and come in any order. Whole parts are computed in integers; only the
 * fraction goes through a double.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/format.h"

namespace kv::base {
namespace {

// The magnitude of the most negative duration, in nanoseconds.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Nanoseconds per unit, 0 for an unknown unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // micro sign, Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60 * 1000000000ULL;
  if (u == "h") return 3600 * 1000000000ULL;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Fail("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Whole part: overflow is an error.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying: the product then stays within a digit of 2^63 and cannot wrap
      // 64 bits.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond 64-bit precision are dropped, not an error.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        // Grows only with digits that were kept: "1.25s" leaves frac 25 and scale 100, which later
        // adds 25 * (1e9 / 100) = 250000000.
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"
    // The unit runs to the next digit or point, so a sign inside the text becomes part of it:
    // "1h-30m" fails with the unknown unit "h-".
    i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + Quote(text));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitNanos(unit_text);
    if (unit == 0) return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text));
    if (whole > kLimit / unit) return invalid();
    uint64_t v = whole * unit;
    if (frac > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // The magnitude 2^63 is valid only with a minus sign, where it converts to the smallest int64_t;
  // the positive path refuses it.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace kv::base
