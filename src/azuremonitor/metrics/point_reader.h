#pragma once
// The data points of a metrics series read straight from the answer's
// bytes. Points are nearly all of a large answer and Azure writes them in
// one plain form: an object of numbers (or null) and a time in Azure's own
// layout. That form is read here in one scan; anything else in a "data"
// list (an escape in a key, a key in another letter case, a nested value, a
// text where a number belongs, another time layout, a fault) makes the
// reader give up, and the list is then read by the general decoder, which
// decides what it means and how it fails.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/time_math.h"
#include "sdk/data/field.h"

namespace kv::azmon::metrics {

// Azure's time form "2024-01-02T03:04:00Z", every byte checked. The points of
// a series nearly all share their date, whose day number is kept from the
// last one read.
class AzureTimeReader {
 public:
  // False for any text other than that form; `p` points at 20 readable bytes.
  [[gnu::always_inline]] bool Read(const char* p, sdk::data::Time* out) {
    // The date first: nearly always the last one's, whose bytes were checked.
    uint64_t date_lo;
    uint16_t date_hi;
    std::memcpy(&date_lo, p, sizeof date_lo);
    std::memcpy(&date_hi, p + sizeof date_lo, sizeof date_hi);
    if (!date_known_ || date_lo != date_lo_ || date_hi != date_hi_) {
      if (!readDate(p)) return false;
      date_lo_ = date_lo;
      date_hi_ = date_hi;
    }
    if (p[10] != 'T' || p[19] != 'Z') return false;
    // "HH:MM:SS" in one load (little-endian: the first byte lowest): the two
    // colons in place, and every other byte 0x30 to 0x39, a high nibble of 3
    // that adding 6 leaves unchanged.
    constexpr uint64_t kNibbles = 0xF0F0F0F0F0F0F0F0ull, kThrees = 0x3030303030303030ull;
    constexpr uint64_t kDigitBytes = 0xFFFF00FFFF00FFFFull, kSixes = 0x0606060606060606ull;
    constexpr uint64_t kColonBytes = ~kDigitBytes, kColons = 0x00003A00003A0000ull;
    uint64_t clock;
    std::memcpy(&clock, p + 11, sizeof clock);
    if ((clock & kColonBytes) != kColons || (clock & kNibbles & kDigitBytes) != (kThrees & kDigitBytes) ||
        ((clock + kSixes) & kNibbles & kDigitBytes) != (kThrees & kDigitBytes)) {
      return false;
    }
    const uint64_t d = clock - kThrees;
    auto two = [d](int at) { return static_cast<int>(((d >> (8 * at)) & 0xFF) * 10 + ((d >> (8 * at + 8)) & 0xFF)); };
    const int h = two(0), mi = two(3), sec = two(6);
    if (h >= 24 || mi >= 60 || sec >= 60) return false;
    // Past 2262 nanoseconds since 1970 no longer fit: saturate, never wrap.
    const int64_t secs = date_seconds_.count() + h * 3600 + mi * 60 + sec;
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    *out = secs > -kMaxSeconds && secs < kMaxSeconds
               ? sdk::data::Time(std::chrono::nanoseconds(secs * 1'000'000'000))
               : base::AddSaturating(sdk::data::Time(), std::chrono::seconds(secs));
    return true;
  }

 private:
  // "YYYY-MM-DD" at `p`, a valid date: its seconds become the date's.
  bool readDate(const char* p) {
    if (p[4] != '-' || p[7] != '-') return false;
    const int y = twoDigits(p), y2 = twoDigits(p + 2), mo = twoDigits(p + 5), d = twoDigits(p + 8);
    if (y < 0 || y2 < 0 || mo < 0 || d < 0) return false;
    using namespace std::chrono;
    const year_month_day ymd{year{y * 100 + y2}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return false;
    date_seconds_ = seconds(sys_days(ymd).time_since_epoch());
    date_known_ = true;
    return true;
  }

  [[gnu::always_inline]] static int twoDigits(const char* p) {
    const unsigned a = static_cast<unsigned char>(p[0]) - '0', b = static_cast<unsigned char>(p[1]) - '0';
    return a > 9 || b > 9 ? -1 : static_cast<int>(a * 10 + b);
  }

  // The date of the last time read ("YYYY-MM-DD", its 10 bytes as read), and
  // its seconds since 1970.
  uint64_t date_lo_ = 0;
  uint16_t date_hi_ = 0;
  bool date_known_ = false;
  std::chrono::seconds date_seconds_{};
};

// The points of one series on their way into its columns, a block at a
// time: a column takes many rows in one step for little more than one.
// Whatever is left goes in when the block ends (or on Flush).
class PointBlock {
 public:
  PointBlock(sdk::data::ColumnAppender<sdk::data::Time>& times, sdk::data::ColumnAppender<double>& values)
      : times_(times), values_(values) {}
  ~PointBlock() { Flush(); }
  PointBlock(const PointBlock&) = delete;
  PointBlock& operator=(const PointBlock&) = delete;

  [[gnu::always_inline]] void Add(sdk::data::Time time, double value, bool present) {
    time_[rows_] = time;
    value_[rows_] = value;
    present_[rows_] = present;
    if (++rows_ == kRows) Flush();
  }
  void Flush() {
    if (rows_ == 0) return;
    times_.AppendRows(time_, nullptr, rows_);
    values_.AppendRows(value_, present_, rows_);
    rows_ = 0;
  }

 private:
  static constexpr size_t kRows = 128;
  sdk::data::ColumnAppender<sdk::data::Time>& times_;
  sdk::data::ColumnAppender<double>& values_;
  size_t rows_ = 0;
  sdk::data::Time time_[kRows];
  double value_[kRows];
  bool present_[kRows];
};

// Whether the points of the list whose "[" is at `list` carry more than the
// time and one value, judged from its first point. Only then does reading
// the bytes pay: the parser still steps over a list read that way, token by
// token, which costs about what the general decoder spends on a point of
// two members. `list` lies in a document that ends at `end`.
bool pointsCarryMore(const char* list, const char* end);

// Reads the "data" list whose "[" is at `list` into the two columns: each
// point's time and its `member` value (null when absent or null). `list`
// lies in a document that passed simdjson's first stage (every quote closed,
// no raw control character inside a text, valid UTF-8) and that is followed
// by a NUL byte and simdjson's padding, so no scan runs past the buffer.
// Returns false, with the columns in an undefined state, when the list is
// not in the plain form; it is then read again by the general decoder.
bool readPlainPoints(const char* list, std::string_view member, AzureTimeReader& time_reader,
                     sdk::data::ColumnAppender<sdk::data::Time>& times, sdk::data::ColumnAppender<double>& values);

}  // namespace kv::azmon::metrics
