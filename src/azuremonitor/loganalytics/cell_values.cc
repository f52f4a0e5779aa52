/*
 * Maps Log Analytics column types to cell kinds and frame field types, and reads the text of cells
 * into numbers and times. cellKind turns a type name into a kind and fieldType turns that kind
 * into a nullable field. The readers accept a text only as a whole: parseInt and parseFloat return
 * an error quoting it, parseDatetime returns false and leaves `*out` untouched. The only state
 * kept between calls is the caller's DayCache, which spares parseDatetime from checking a repeated
 * date again.
 */
#include "azuremonitor/loganalytics/cell_values.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "azuremonitor/loganalytics/digit_words.h"
#include "base/format.h"
#include "base/time_math.h"

namespace kv::azmon::loganalytics {

namespace data = sdk::data;

// Names match exactly, in lower case. kTraceTags is never returned here, since no column type name
// stands for it.
Result<CellKind> cellKind(std::string_view type) {
  if (type == "string" || type == "guid" || type == "timespan" || type == "dynamic") return CellKind::kString;
  if (type == "object") return CellKind::kObject;
  if (type == "datetime") return CellKind::kDatetime;
  if (type == "int" || type == "integer") return CellKind::kInt32;
  if (type == "long") return CellKind::kInt64;
  if (type == "real") return CellKind::kReal;
  if (type == "decimal" || type == "number") return CellKind::kDecimal;
  if (type == "bool") return CellKind::kBool;
  return Fail("unsupported analytics column type " + std::string(type));
}

data::FieldType fieldType(CellKind k) {
  switch (k) {
    case CellKind::kString:
    case CellKind::kObject: return data::FieldType::kNullableString;
    case CellKind::kDatetime: return data::FieldType::kNullableTime;
    case CellKind::kInt32: return data::FieldType::kNullableInt32;
    case CellKind::kInt64: return data::FieldType::kNullableInt64;
    case CellKind::kReal:
    case CellKind::kDecimal: return data::FieldType::kNullableFloat64;
    case CellKind::kBool: return data::FieldType::kNullableBool;
    case CellKind::kTraceTags: return data::FieldType::kNullableJSON;
  }
  // Reached only by a value outside the listed kinds, so a new kind without its own case would
  // silently become a string column.
  return data::FieldType::kNullableString;
}

template <typename Int>
Result<Int> parseInt(std::string_view text) {
  // from_chars takes a leading '-' but no '+' or spaces, so "+5" is invalid syntax. For int32_t,
  // "2147483648" is out of range.
  Int v{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail("strconv.ParseInt: parsing " + base::Quote(text) + ": value out of range");
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail("strconv.ParseInt: parsing " + base::Quote(text) + ": invalid syntax");
  }
  return v;
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template Result<int32_t> parseInt<int32_t>(std::string_view);
template Result<int64_t> parseInt<int64_t>(std::string_view);

namespace {

// Matches whole words only: "Inf" equals "inf", but "info" does not.
bool equalFoldPrefix(std::string_view s, std::string_view word) {
  return s.size() == word.size() && base::EqualFold(s, word);
}

}  // namespace

Result<double> parseFloat(std::string_view text) {
  const auto syntax = [&] { return Fail("strconv.ParseFloat: parsing " + base::Quote(text) + ": invalid syntax"); };
  std::string_view s = text;
  bool negative = false;
  bool has_sign = false;
  // The sign is taken off by hand because from_chars does not accept '+'.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    has_sign = true;
    s.remove_prefix(1);
  }
  if (equalFoldPrefix(s, "inf") || equalFoldPrefix(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A signed "nan" is not accepted: it falls through to the first-character test below and fails
  // there.
  if (!has_sign && equalFoldPrefix(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (s.empty()) return syntax();
  auto fmt = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // from_chars expects hex digits without the "0x". The exponent is mandatory: "0x1p4" reads as
    // 16, while "0x10" is invalid syntax.
    s.remove_prefix(2);
    if (s.find_first_of("pP") == std::string_view::npos) return syntax();
    fmt = std::chars_format::hex;
  } else if (!((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) {
    return syntax();  // from_chars would take "nan(...)" and other forms
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  if (ptr != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return syntax();
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the C library's reading.
    std::string copy(text);
    // from_chars reports both extremes with the same code. "1e999" reads as infinity and becomes
    // an error; "1e-999" is merely too small and is returned as read. `copy` still holds the sign,
    // so this path must not negate again.
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return Fail("strconv.ParseFloat: parsing " + base::Quote(text) + ": value out of range");
    return v;
  }
  return negative ? -v : v;
}

namespace {

// Returns -1 unless both characters are digits. The subtraction is unsigned, so characters below
// '0' wrap to large values and one comparison catches both sides.
int twoDigits(const char* p) {
  const unsigned a = static_cast<unsigned char>(p[0]) - '0', b = static_cast<unsigned char>(p[1]) - '0';
  return a > 9 || b > 9 ? -1 : static_cast<int>(a * 10 + b);
}

}  // namespace

bool parseDatetime(std::string_view s, data::Time* out, DayCache* days) {
  // The shortest accepted form is "2024-01-02T03:04:05Z", 20 characters, which makes the fixed
  // offsets below safe to read.
  if (s.size() < 20 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  // The date of the last time read was checked whole: the same bytes need
  // no second look.
  const bool same_day = days && days->set && std::memcmp(days->date, s.data(), sizeof days->date) == 0;
  int y_hi = 0, y_lo = 0, mo = 0, d = 0;
  if (!same_day) {
    if (s[4] != '-' || s[7] != '-') return false;
    y_hi = twoDigits(s.data());
    y_lo = twoDigits(s.data() + 2);
    mo = twoDigits(s.data() + 5);
    d = twoDigits(s.data() + 8);
    if (y_hi < 0 || y_lo < 0 || mo < 1 || mo > 12 || d < 1) return false;
  }
  const int h = twoDigits(s.data() + 11), mi = twoDigits(s.data() + 14), sec = twoDigits(s.data() + 17);
  // Second 60 is refused, so a leap second does not parse.
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.' || s[i] == ',') {
    ++i;
    static constexpr int64_t kScale[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                         10000,      1000,      100,      10,      1};
    int n = 0;
    // Up to eight digits in one load; a longer fraction goes on digit by digit.
    if (s.size() - i >= 8) {
      const uint64_t word = Load8(s.data() + i);
      n = LeadingDigits(word);
      nanos = LeadingDigitsValue(word, n);
      i += static_cast<size_t>(n);
    }
    // Continues after eight digits, when a ninth may follow, or when fewer than eight characters
    // are left. If the load already stopped at a non-digit, the loop ends at once.
    if (n == 8 || s.size() - i < 8) {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the ninth are skipped, not rounded, which also keeps `n` within kScale.
        if (n < 9) {
          nanos = nanos * 10 + (s[i] - '0');
          ++n;
        }
        ++i;
      }
    }
    if (n == 0) return false;
    // Scales the digits read to nanoseconds: ".5" gives 5 * 100000000, ".1234567" gives 1234567 *
    // 100 = 123456700.
    nanos *= kScale[n];
  }
  int64_t offset_s = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    const int oh = twoDigits(s.data() + i + 1), om = twoDigits(s.data() + i + 4);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return false;
    offset_s = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  using namespace std::chrono;
  int64_t day_number;
  if (same_day) {
    day_number = days->days;
  } else {
    const year_month_day ymd{year{y_hi * 100 + y_lo}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Catches days the month does not have, such as 2023-02-30. The cache is filled only after
    // this test, so a cached date is always a real one.
    if (!ymd.ok()) return false;
    day_number = sys_days(ymd).time_since_epoch().count();
    if (days) {
      std::memcpy(days->date, s.data(), sizeof days->date);
      days->days = day_number;
      days->set = true;
    }
  }
  // The offset is subtracted to reach UTC: 1970-01-02T00:00:00+02:00 is 86400 - 7200 = 79200
  // seconds.
  const int64_t secs = day_number * 86400 + h * 3600 + mi * 60 + sec - offset_s;
  // Past 2262 nanoseconds since 1970 no longer fit: saturate, never wrap.
  *out = base::AddSaturating(data::Time(nanoseconds(nanos)), seconds(secs));
  return true;
}

}  // namespace kv::azmon::loganalytics
