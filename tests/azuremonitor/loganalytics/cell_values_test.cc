// Times of answer cells: the reader against a plain reference, alone and
// with the day of the time before it remembered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "azuremonitor/loganalytics/cell_values.h"

namespace kv::azmon::loganalytics {
namespace {

using sdk::data::Time;

// The instant of "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)", computed
// the slow way: timegm for the seconds, the fraction's first nine digits.
Time reference(const std::string& s) {
  std::tm tm{};
  sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
         &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t secs = timegm(&tm);
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    int n = 0;
    for (++i; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
      if (n++ < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    for (; n < 9; ++n) nanos *= 10;
  }
  if (s[i] != 'Z') {
    const int offset = (std::stoi(s.substr(i + 1, 2)) * 60 + std::stoi(s.substr(i + 4, 2))) * 60;
    secs -= s[i] == '-' ? -offset : offset;
  }
  return Time(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

TEST(CellTimes, ReadAsTheReferenceReadsThem) {
  std::vector<std::string> times;
  for (const char* date : {"2024-05-01", "2024-02-29", "1970-01-01", "2099-12-31", "1900-03-01"}) {
    for (const char* clock : {"T10:00:00", "T23:59:59", "T00:00:00"}) {
      for (const std::string fraction : {"", ".5", ".1234567", ".12345678", ".123456789", ".1234567891",
                                         ".000000001", ".99999999999", ".00"}) {
        for (const char* zone : {"Z", "+02:00", "-00:30", "+23:59"}) {
          times.push_back(std::string(date) + clock + fraction + zone);
        }
      }
    }
  }
  DayCache days;
  for (const std::string& s : times) {
    SCOPED_TRACE(s);
    Time alone, cached;
    ASSERT_TRUE(parseDatetime(s, &alone));
    ASSERT_TRUE(parseDatetime(s, &cached, &days));
    EXPECT_EQ(alone, reference(s));
    EXPECT_EQ(cached, alone);
  }
}

// What is not such a time fails, also right after a good time of the same
// date (whose date bytes are then remembered).
TEST(CellTimes, RefusesOtherTexts) {
  const std::string good = "2024-05-01T10:00:00.1234567Z";
  for (const std::string bad :
       {"2024-05-01T10:00:00", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00.12345678", "2024-05-01T24:00:00Z",
        "2024-05-01T10:60:00Z", "2024-05-01T10:00:60Z", "2024-05-01 10:00:00Z", "2024-05-01T10-00:00Z",
        "2024-05-01T10:00:00.1234567", "2024-05-01T10:00:00.123x567Z", "2024-05-01T10:00:00+2:00",
        "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00+02:60", "2024-05-01T10:00:00.5ZZ",
        "2024-05-01T10:00:00.12345678901234567890", "2024-05-01t10:00:00Z", "2024-05-01T1a:00:00Z",
        "2024-13-01T10:00:00Z", "2024-02-30T10:00:00Z", "2023-02-29T10:00:00Z", "2024-05-00T10:00:00Z",
        "2024/05/01T10:00:00Z", "20x4-05-01T10:00:00Z", "2024-05-01T10:00:00.1234567z"}) {
    SCOPED_TRACE(bad);
    Time t;
    EXPECT_FALSE(parseDatetime(bad, &t));
    DayCache days;
    ASSERT_TRUE(parseDatetime(good, &t, &days));
    EXPECT_FALSE(parseDatetime(bad, &t, &days));
    // A refused text leaves the remembered day as it was.
    Time again;
    ASSERT_TRUE(parseDatetime(good, &again, &days));
    EXPECT_EQ(again, t);
  }
}

}  // namespace
}  // namespace kv::azmon::loganalytics
