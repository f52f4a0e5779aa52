/*
 * Turns numbers, bytes, durations and times into text, and parses RFC 3339 times back. FormatFloat
 * and FormatJSONFloat share FormatShortest, which lays out the digits from ShortestDigits under
 * one of two exponent rules. Quote walks its text rune by rune with DecodeRune and escapes what
 * IsPrintableRune rejects. The case helpers change ASCII letters only, whatever the locale, so the
 * bytes of multi-byte UTF-8 runes pass through unchanged.
 */
#include "base/format.h"

#include <cstring>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/time_math.h"

namespace kv::base {
namespace {

// Decodes one UTF-8 rune; returns its length, or 0 when the bytes are invalid.
int DecodeRune(std::string_view s, size_t i, char32_t* out) {
  // Needs i < s.size(), since the first byte is read without a check. Its high bits give the
  // length and the rest start the code point: C3 announces two bytes and leaves 3, then A9 adds
  // its low six bits, (3 << 6) | 0x29 = 0xE9.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { *out = b0; return 1; }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. C0 80, for example, decodes to 0,
  // which fits in one byte, so the two-byte form is invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  *out = cp;
  return len;
}

// Decides what Quote copies as it stands. Whatever lies outside the ranges below counts as
// printable, the replacement character U+FFFD included.
bool IsPrintableRune(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xFFF0 && c <= 0xFFFD - 1) return false;
  return true;
}

// Writes exactly `digits` hex digits, highest first, with leading zeros: 0xAD in four digits gives
// 00ad.
void AppendHex(std::string& out, unsigned v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kDigits[(v >> (4 * i)) & 0xF]);
}

// Shortest round-trip digits and decimal exponent of |v| (v finite, non-zero).
void ShortestDigits(double v, std::string* digits, int* exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  // 1234.5 prints as 1.2345e+03, which splits into the digits 12345 and the exponent 3.
  const size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e)) if (c != '.') digits->push_back(c);
  *exp10 = std::stoi(std::string(s.substr(e + 1)));
}

// `json_rule` decides when the exponent form starts, whether a one-digit exponent is padded and
// whether negative zero keeps its sign.
std::string FormatShortest(double v, bool json_rule) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) && !json_rule ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  ShortestDigits(v, &digits, &exp10);
  const double a = std::fabs(v);
  // 1234567 has exponent 6, so the plain rule gives 1.234567e+06, while the JSON rule keeps
  // 1234567 because it is below 1e21.
  const bool use_exp = json_rule ? (a < 1e-6 || a >= 1e21) : (exp10 < -4 || exp10 >= 6);
  std::string out;
  if (v < 0) out.push_back('-');
  if (use_exp) {
    out.push_back(digits[0]);
    if (digits.size() > 1) { out.push_back('.'); out.append(digits, 1); }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int ae = std::abs(exp10);
    // The plain rule writes 1e-07, the JSON rule 1e-7.
    if (!json_rule && ae < 10) out.push_back('0');
    out.append(std::to_string(ae));
    return out;
  }
  const int point = exp10 + 1;  // digits before the decimal point
  // 0.0012 has digits 12 and exponent -3, so point is -2 and two zeros go between "0." and the
  // digits.
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1500 has digits 15 and point 4, so two zeros fill the places up to the decimal point.
    out.append(digits);
    out.append(point - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out.push_back('.');
    out.append(digits, point);
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const int n = DecodeRune(s, i, &c);
    if (n == 0) {
      // Only the one bad byte is escaped, and the next byte is tried as the start of a rune, so
      // valid text after it is still read correctly.
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (c) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (IsPrintableRune(c)) {
          out.append(s.substr(i, n));
        } else if (c < 0x80) {
          out.append("\\x");
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out.append("\\u");
          AppendHex(out, c, 4);
        } else {
          out.append("\\U");
          AppendHex(out, c, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) AppendHex(out, b, 2);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating the most negative value directly would overflow. Adding 1 first avoids that: -5
  // becomes 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int prec, std::string* tail) {
    // Writes v / 10^prec with trailing zeros of the fraction removed.
    std::string digits;
    bool print = false;
    // Digits come off the low end, and zeros are skipped until the first other digit: 1500 with
    // prec 3 leaves the tail .5 and returns 1.
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) digits.insert(digits.begin(), '.');
    *tail = digits;
    return v;
  };
  // Below one second a single unit is used, the largest that leaves a whole part of at least 1, so
  // 1500 ns reads 1.5µs.
  if (u < 1000000000ULL) {
    int prec = 0;
    const char* unit = "";
    if (u < 1000ULL) { unit = "ns"; prec = 0; }
    else if (u < 1000000ULL) { unit = "µs"; prec = 3; }
    else { unit = "ms"; prec = 6; }
    std::string tail;
    const uint64_t whole = frac(u, prec, &tail);
    out = std::to_string(whole) + tail + unit;
  } else {
    std::string tail;
    // 5400.5 seconds give secs 5400 and the tail .5, then 90 minutes, then 1 hour: 1h30m0.5s.
    // Lower units stay even when zero, as in 1h0m0s.
    uint64_t secs = frac(u, 9, &tail);
    out = std::to_string(secs % 60) + tail + "s";
    const uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      const uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatFloat(double v) { return FormatShortest(v, false); }
std::string FormatJSONFloat(double v) { return FormatShortest(v, true); }

std::string FormatThousands(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 breaks with 6 and 3
    // left, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// `width` counts digits without the sign, so -5 at width 3 gives -005. A longer number is written
// whole.
void AppendZeroPadded(std::string& out, int64_t value, int width) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  // Negated digit by digit so that the most negative value needs no special case.
  const bool negative = value < 0;
  do {
    // Division truncates toward zero, so a negative value has remainders of zero or below: -57
    // gives -7, then -5. The loop body runs once even for 0, which gives one digit.
    const int64_t d = value % 10;
    *--p = static_cast<char>('0' + (negative ? -d : d));
    value /= 10;
  } while (value != 0);
  if (negative) out.push_back('-');
  for (int n = static_cast<int>(end - p); n < width; ++n) out.push_back('0');
  out.append(p, end);
}

std::string FormatRFC3339UTC(SysTime t, int frac_digits) {
  std::string out;
  out.reserve(32);
  AppendRFC3339UTC(out, t, frac_digits);
  return out;
}

// `frac_digits` of 0 writes no fraction, a positive count writes that many digits (at most 9), cut
// rather than rounded, and a negative one drops trailing zeros. For 120 ms, 3 gives .120 and -1
// gives .12.
void AppendRFC3339UTC(std::string& out, SysTime t, int frac_digits) {
  // Split in integers: turning the whole seconds back into nanoseconds
  // overflows at the earliest time a nanosecond clock holds.
  const int64_t total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t nanos = total % 1'000'000'000;
  std::time_t tt = total / 1'000'000'000;
  // Before 1970 the remainder can be negative, so one second is borrowed: -1 ns becomes second -1
  // with 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --tt;
  }
  // The civil calendar by arithmetic: gmtime_r takes the C library's time
  // zone lock on every call.
  using std::chrono::days;
  // Rounding down keeps second_of_day from going negative: second -1 falls on day -1, at -1 +
  // 86400 = 86399, which is 23:59:59.
  const auto day = std::chrono::floor<days>(std::chrono::sys_seconds(std::chrono::seconds(tt)));
  const std::chrono::year_month_day date(day);
  const int64_t second_of_day = static_cast<int64_t>(tt) - int64_t{day.time_since_epoch().count()} * 86400;
  // The text is put together in place and appended once: its parts have
  // fixed widths (a nanosecond clock spans the years 1677 to 2262).
  char text[40];
  auto two = [&text](size_t at, int64_t v) {
    text[at] = static_cast<char>('0' + v / 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  const int year = static_cast<int>(date.year());
  two(0, year / 100);
  two(2, year % 100);
  text[4] = '-';
  two(5, static_cast<unsigned>(date.month()));
  text[7] = '-';
  two(8, static_cast<unsigned>(date.day()));
  text[10] = 'T';
  two(11, second_of_day / 3600);
  text[13] = ':';
  two(14, second_of_day % 3600 / 60);
  text[16] = ':';
  two(17, second_of_day % 60);
  size_t size = 19;
  if (frac_digits != 0) {
    char digits[9];
    // Filled from the right to all nine places, so leading zeros survive: 5 ms gives 005000000.
    for (int64_t i = 8, v = nanos; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
    size_t keep = frac_digits < 0 ? 9 : static_cast<size_t>(std::min(frac_digits, 9));
    if (frac_digits < 0) {
      while (keep > 0 && digits[keep - 1] == '0') --keep;
    }
    // A whole second with a negative `frac_digits` keeps no digits, so the point is left out as
    // well.
    if (keep > 0) {
      text[size++] = '.';
      std::memcpy(text + size, digits, keep);
      size += keep;
    }
  }
  text[size++] = 'Z';
  out.append(text, size);
}

// Writes `*out` only on success; a false return leaves it as it was.
bool ParseRFC3339(std::string_view s, SysTime* out) {
  int y, mo, d, h, mi, sec;
  // The shortest form is 19 characters of date and time plus a zone letter.
  if (s.size() < 20) return false;
  // The separator is matched but not stored, so a full match counts six fields.
  if (std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d", &y, &mo, &d, &h,
                  &mi, &sec) != 6) {
    return false;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, and shorter fractions are scaled up below: .5
      // becomes 500000000.
      if (n < 9) { nanos = nanos * 10 + (s[i] - '0'); ++n; }
      ++i;
    }
    if (n == 0) return false;
    while (n++ < 9) nanos *= 10;
  }
  if (i >= s.size()) return false;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (s.size() - i < 6 || std::sscanf(std::string(s.substr(i + 1, 5)).c_str(), "%2d:%2d", &oh, &om) != 2) {
      return false;
    }
    // Seconds east of UTC, subtracted later: 12:00+02:00 has offset 7200 and becomes 10:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  using namespace std::chrono;
  const auto days = sys_days(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)});
  // Turns away days that the calendar lacks, such as 30 February.
  if (!(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}).ok()) return false;
  // Nanoseconds since 1970 end in 2262: later (and much earlier) times
  // saturate rather than wrap around.
  const int64_t secs = int64_t{days.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + sec - offset;
  *out = AddSaturating(SysTime(nanoseconds(nanos)), seconds(secs));
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An empty prefix matches any text.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// The result is a view into the caller's text and must not outlive it; text of white space alone
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace kv::base
