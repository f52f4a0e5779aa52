/*
 * Reads and writes HTTP dates without any locale or time zone machinery. For reading, three layout
 * matchers are tried in turn, each running its own Scanner over the trimmed text and filling a
 * Parts with raw numbers. The matchers check layout only; ParseHTTPDate checks ranges afterwards,
 * once for all three, and builds the time. Writing goes the other way, splitting a time into
 * calendar fields and taking names from the same tables.
 */
#include "base/http_date.h"

#include <array>
#include <chrono>

namespace kv::base {

namespace {

// Sunday comes first because FormatHTTPDate indexes this table with weekday::c_encoding(), where
// Sunday is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Consumes the text from the front as it matches.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Matching is case-sensitive, and a mismatch consumes nothing, so a caller can go on to try
  // another form at the same place.
  bool Literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits.
  bool Digits(int width, int* out) {
    // On failure neither the text nor `*out` changes, since both are updated only after the last
    // digit has passed.
    if (s_.size() < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      const char c = s_[static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(static_cast<size_t>(width));
    *out = v;
    return true;
  }
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index) {
    // The first match wins, which is unambiguous as no name in a table is a prefix of another.
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

struct Parts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "08:49:37"
bool clock(Scanner& sc, Parts& p) {
  return sc.Digits(2, &p.hour) && sc.Literal(":") && sc.Digits(2, &p.minute) && sc.Literal(":") &&
         sc.Digits(2, &p.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool fixdate(std::string_view s, Parts& p) {
  Scanner sc(s);
  // The weekday must be a known name, but it is not compared with the date.
  int ignored = 0;
  return sc.OneOf(kDays, &ignored) && sc.Literal(", ") && sc.Digits(2, &p.day) && sc.Literal(" ") &&
         sc.OneOf(kMonths, &p.month) && sc.Literal(" ") && sc.Digits(4, &p.year) && sc.Literal(" ") && clock(sc, p) &&
         sc.Literal(" GMT") && sc.Done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool rfc850(std::string_view s, Parts& p) {
  Scanner sc(s);
  int ignored = 0;
  if (!(sc.OneOf(kLongDays, &ignored) && sc.Literal(", ") && sc.Digits(2, &p.day) && sc.Literal("-") &&
        sc.OneOf(kMonths, &p.month) && sc.Literal("-") && sc.Digits(2, &p.year) && sc.Literal(" ") && clock(sc, p) &&
        sc.Literal(" GMT") && sc.Done())) {
    return false;
  }
  // Runs only after a full match, so 94 becomes 1994 and 15 becomes 2015.
  p.year += p.year >= 69 ? 1900 : 2000;
  return true;
}

// "Sun Nov  6 08:49:37 1994" (the day padded with a blank)
bool asctime(std::string_view s, Parts& p) {
  Scanner sc(s);
  int ignored = 0;
  if (!(sc.OneOf(kDays, &ignored) && sc.Literal(" ") && sc.OneOf(kMonths, &p.month) && sc.Literal(" "))) return false;
  // A second blank means a one-digit day: "Nov  6" takes this branch, "Nov 16" the other.
  if (sc.Literal(" ")) {
    if (!sc.Digits(1, &p.day)) return false;
  } else if (!sc.Digits(2, &p.day)) {
    return false;
  }
  return sc.Literal(" ") && clock(sc, p) && sc.Literal(" ") && sc.Digits(4, &p.year) && sc.Done();
}

}  // namespace

bool ParseHTTPDate(std::string_view text, SysTime* out) {
  text = TrimSpace(text);
  Parts p;
  // A failed matcher may leave fields in `p`, but one that succeeds has written all six, so
  // nothing stale remains.
  if (!fixdate(text, p) && !rfc850(text, p) && !asctime(text, p)) return false;
  // p.month is the index in kMonths.
  const std::chrono::year_month_day ymd{std::chrono::year(p.year), std::chrono::month(static_cast<unsigned>(p.month + 1)),
                                        std::chrono::day(static_cast<unsigned>(p.day))};
  // A leap second reads as the second after it.
  if (!ymd.ok() || p.hour > 23 || p.minute > 59 || p.second > 60) return false;
  *out = std::chrono::sys_days(ymd) + std::chrono::hours(p.hour) + std::chrono::minutes(p.minute) +
         std::chrono::seconds(p.second);
  return true;
}

std::string FormatHTTPDate(SysTime t) {
  // Rounding down matters before 1970: half a second before the epoch becomes 23:59:59 on 31
  // December 1969, where truncation would give midnight of 1 January.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Rounding down again keeps `secs - days` between 0 and 86399, so no clock field is negative.
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  std::string out;
  out.reserve(29);
  out.append(kDays[std::chrono::weekday(days).c_encoding()]).append(", ");
  AppendZeroPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out.append(" ").append(kMonths[static_cast<unsigned>(ymd.month()) - 1]).append(" ");
  AppendZeroPadded(out, static_cast<int>(ymd.year()), 4);
  out.push_back(' ');
  AppendZeroPadded(out, hms.hours().count(), 2);
  out.push_back(':');
  AppendZeroPadded(out, hms.minutes().count(), 2);
  out.push_back(':');
  AppendZeroPadded(out, hms.seconds().count(), 2);
  out.append(" GMT");
  return out;
}

}  // namespace kv::base
