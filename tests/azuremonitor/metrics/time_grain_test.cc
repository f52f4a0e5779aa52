/*
 * Pins how durations become text: ISO 8601 grains such as PT5M from milliseconds, and short labels
 * such as 59m from chrono durations. SetAutoTimeGrain also picks which grain to write, from the
 * allowed list or, when that is empty, from a built-in one.
 */
#include "azuremonitor/metrics/time_grain.h"

#include <gtest/gtest.h>

#include <limits>

namespace kv::azmon::metrics {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

TEST(SetAutoTimeGrain, ChoosesTheSmallestGrainNotBelowTheInterval) {
  struct Case {
    int64_t interval_ms;
    std::vector<int64_t> allowed;
    std::string want;
  };
  // With 1 minute and 7 days allowed, a 10 minute interval skips the first as too small and gets
  // P7D. With only 30'000 allowed, 2 minutes is above every grain, so that last one is taken, and
  // its half minute is written as PT1M.
  const std::vector<Case> cases = {
      {2 * kMinute, {}, "PT5M"},
      {0, {}, "PT1M"},
      {5 * kMinute, {}, "PT5M"},  // equal is not above
      {5 * kMinute + 1, {}, "PT15M"},
      {kHour + 1, {}, "PT6H"},
      {2 * kDay, {}, "P1D"},  // above every grain: the last
      {2 * kMinute, {30'000}, "PT1M"},
      {10 * kMinute, {kMinute, 7 * kDay}, "P7D"},
      {-kMinute, {}, "PT1M"},
  };
  for (const auto& c : cases) {
    const auto got = SetAutoTimeGrain(c.interval_ms, c.allowed);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.interval_ms;
  }
}

TEST(CreateISO8601DurationFromIntervalMS, WholeLargestUnits) {
  // Remainders are dropped: 90 minutes give PT1H, and 800 days give P2Y at 365 days a year. The
  // last row is just past the negative end, as -9'223'372'036'855 ms is about -9.223372036855e18
  // ns and int64_t stops near -9.223372036854776e18.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {500, "PT1M"},          {59'999, "PT1M"},          {kMinute, "PT1M"},
      {5 * kMinute, "PT5M"},  {90 * kMinute, "PT1H"},    {6 * kHour, "PT6H"},
      {kDay, "P1D"},          {7 * kDay, "P7D"},         {365 * kDay, "P1Y"},
      {800 * kDay, "P2Y"},    {-1, "PT1M"},
      // Beyond the nanosecond range: held at the largest representable duration.
      {std::numeric_limits<int64_t>::max(), "P292Y"},
      // Below it (a negative allowed grain of the query): held at the other end.
      {std::numeric_limits<int64_t>::min(), "PT1M"},
      {-9'223'372'036'855, "PT1M"},
  };
  for (const auto& [ms, want] : cases) {
    const auto got = CreateISO8601DurationFromIntervalMS(ms);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want) << ms;
  }
}

TEST(FormatInterval, TruncatesToTheLargestUnit) {
  // Anything under a millisecond, zero included, still reads 1ms. 364 days stay in days, while 730
  // days make two years of 365.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "1ms"},   {999us, "1ms"}, {1ms, "1ms"},     {1999ms, "1s"},  {119s, "1m"},
      {3599s, "59m"}, {25h, "1d"},    {24h * 364, "364d"}, {24h * 730, "2y"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatInterval(d), want) << d.count();
}

}  // namespace
}  // namespace kv::azmon::metrics
