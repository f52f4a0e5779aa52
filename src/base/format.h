#pragma once
// Value formatting that matches the placeholders used in the plugin's
// messages: %q, %v, %x, compact durations ("2.5s") and RFC 3339 times.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::base {

// %q: double-quoted with backslash escapes; printable UTF-8 kept as is,
// invalid bytes as \x.., other control runes as \u.... / \U........
std::string Quote(std::string_view s);
// %x: lower-case hexadecimal of the bytes.
std::string Hex(std::string_view bytes);
// The compact duration form: "0s", "1.5µs", "500ms", "2.5s", "1m30s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// %v of a 64-bit float (and the Prometheus text form): shortest digits,
// exponent when exp < -4 or >= 6 ("1e+06", "1e-05", "0.0001", "123456").
std::string FormatFloat(double v);
// Shortest form as JSON writes it: exponent when |v| < 1e-6 or >= 1e21,
// with the exponent's leading zero removed ("1e-7", "1e+21").
std::string FormatJSONFloat(double v);

// Decimal digits in groups of three separated by commas: "10,000", "999".
std::string FormatThousands(uint64_t value);

// Appends the integer `value` in decimal.
template <typename Int>
inline void AppendDecimal(std::string& out, Int value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Appends `value` in decimal, zero-padded to at least `width` digits (a
// minus sign goes before the padding).
void AppendZeroPadded(std::string& out, int64_t value, int width);

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// RFC 3339 in UTC with "Z"; `frac_digits` fractional digits (0 drops the fraction,
// -1 writes the shortest fraction that keeps the nanoseconds, as RFC3339Nano).
std::string FormatRFC3339UTC(SysTime t, int frac_digits = 0);
// The same appended to `out`.
void AppendRFC3339UTC(std::string& out, SysTime t, int frac_digits = 0);
// Parses RFC 3339 (with "Z" or an offset, optional fraction).
bool ParseRFC3339(std::string_view text, SysTime* out);

// Case helpers for ASCII.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool StartsWithFold(std::string_view s, std::string_view prefix);
std::string_view TrimSpace(std::string_view s);

}  // namespace kv::base
