/*
 * Checks time arithmetic at the edges of 64-bit nanoseconds, about 292 years either side of the
 * epoch, where plain operators would overflow. Tables cover adding, converting and subtracting,
 * with results clamped to the nearest end of the range. The last two tests carry the same extremes
 * into Context deadlines, where a wrapped sum would look like a time long past.
 */
#include "base/time_math.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace kv::base {
namespace {

using namespace std::chrono;
using SysNs = time_point<system_clock, nanoseconds>;

TEST(TimeMath, AddSaturating) {
  // At 1.7 billion seconds, t leaves room for about 7.5 billion more, so adding 10 billion clamps
  // to the maximum. Being positive, t also keeps t + nanoseconds::min() in range, whereas a start
  // of -100 s falls below it.
  const SysNs t(seconds(1'700'000'000));
  struct Case {
    const char* name;
    SysNs got, want;
  } cases[] = {
      {"in range", AddSaturating(t, seconds(30)), t + seconds(30)},
      {"negative in range", AddSaturating(t, -seconds(30)), t - seconds(30)},
      {"seconds beyond nanoseconds", AddSaturating(t, seconds(10'000'000'000)), SysNs::max()},
      {"largest duration", AddSaturating(t, nanoseconds::max()), SysNs::max()},
      {"far back, still in range", AddSaturating(t, nanoseconds::min()), t + nanoseconds::min()},
      {"below the range", AddSaturating(SysNs(-seconds(100)), nanoseconds::min()), SysNs::min()},
      {"fractional seconds", AddSaturating(SysNs(), duration<double>(1.5)), SysNs(milliseconds(1500))},
      {"infinite seconds", AddSaturating(SysNs(), duration<double>(INFINITY)), SysNs::max()},
      {"NaN leaves the point", AddSaturating(t, duration<double>(NAN)), t},
      {"up to the last point", AddSaturating(SysNs::max() - nanoseconds(5), nanoseconds(5)), SysNs::max()},
      // The duration alone is below the range, the sum is not: 1677-09-21T00:12:43.145999Z.
      {"duration below the range, sum in it", AddSaturating(SysNs(nanoseconds(145'999'000)), seconds(-9'223'372'037)),
       SysNs(nanoseconds(-9'223'372'036'854'001'000))},
      {"duration above the range, sum in it", AddSaturating(SysNs(-seconds(2)), seconds(9'223'372'037)),
       SysNs(nanoseconds(9'223'372'035'000'000'000))},
      {"a nanosecond below the range", AddSaturating(SysNs::min() + nanoseconds(1), -nanoseconds(2)), SysNs::min()},
      {"year 1", AddSaturating(SysNs(), seconds(-62'135'596'800)), SysNs::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TimeMath, DurationSaturating) {
  constexpr auto kMaxMs = milliseconds(9'223'372'036'854);  // the last whole millisecond in range
  // A double of -1.0000000019 s is -1,000,000,001.9 ns and loses its fraction toward zero. Three
  // million hours are 10.8 billion seconds, beyond the roughly 9.22 billion that fit. NaN has no
  // nearest end and becomes zero.
  struct Case {
    const char* name;
    nanoseconds got, want;
  } cases[] = {
      {"milliseconds in range", DurationSaturating<nanoseconds>(milliseconds(1'500)), nanoseconds(1'500'000'000)},
      {"the largest that fits", DurationSaturating<nanoseconds>(kMaxMs), nanoseconds(9'223'372'036'854'000'000)},
      {"one millisecond more", DurationSaturating<nanoseconds>(kMaxMs + milliseconds(1)), nanoseconds::max()},
      {"the most negative that fits", DurationSaturating<nanoseconds>(-kMaxMs), -nanoseconds(9'223'372'036'854'000'000)},
      {"one millisecond less", DurationSaturating<nanoseconds>(-kMaxMs - milliseconds(1)), nanoseconds::min()},
      {"largest milliseconds", DurationSaturating<nanoseconds>(milliseconds::max()), nanoseconds::max()},
      {"smallest milliseconds", DurationSaturating<nanoseconds>(milliseconds::min()), nanoseconds::min()},
      {"hours", DurationSaturating<nanoseconds>(hours(3'000'000)), nanoseconds::max()},
      {"fractional seconds truncate", DurationSaturating<nanoseconds>(duration<double>(-1.0000000019)),
       nanoseconds(-1'000'000'001)},
      {"seconds beyond the range", DurationSaturating<nanoseconds>(duration<double>(1e10)), nanoseconds::max()},
      {"negative infinity", DurationSaturating<nanoseconds>(duration<double>(-INFINITY)), nanoseconds::min()},
      {"NaN", DurationSaturating<nanoseconds>(duration<double>(NAN)), nanoseconds::zero()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Coarser units divide, truncating toward zero.
  EXPECT_EQ(DurationSaturating<milliseconds>(nanoseconds::min()), milliseconds(-9'223'372'036'854));
  // -1.999 s gives -1; rounding down would give -2.
  EXPECT_EQ(DurationSaturating<seconds>(milliseconds(-1'999)), seconds(-1));
}

TEST(TimeMath, SubSaturating) {
  EXPECT_EQ(SubSaturating(SysNs(seconds(5)), SysNs(seconds(2))), seconds(3));
  EXPECT_EQ(SubSaturating(SysNs(seconds(2)), SysNs(seconds(5))), -seconds(3));
  EXPECT_EQ(SubSaturating(SysNs::max(), SysNs::min()), nanoseconds::max());
  EXPECT_EQ(SubSaturating(SysNs::min(), SysNs::max()), nanoseconds::min());
  // The exact difference is the maximum plus one, the smallest overflow on this side.
  EXPECT_EQ(SubSaturating(SysNs::max(), SysNs(nanoseconds(-1))), nanoseconds::max());
}

TEST(TimeMath, TimeLeft) {
  const SysNs now(seconds(100));
  EXPECT_EQ(TimeLeft(now + seconds(3), now), seconds(3));
  // A deadline already past leaves zero, not a negative span.
  EXPECT_EQ(TimeLeft(now - seconds(3), now), nanoseconds::zero());
  EXPECT_EQ(TimeLeft(SysNs::max(), SysNs(-seconds(100))), nanoseconds::max());
  // With now at 100 s the difference fits, so it must come back exact; from -100 s, one line up,
  // it would overflow and is clamped.
  EXPECT_EQ(TimeLeft(SysNs::max(), now), SysNs::max() - now);
}

// Adding the clock's largest duration to the present with a plain + would overflow, so the
// deadline passed in is already clamped.
TEST(TimeMath, LargestLimitIsAContextThatNeverExpires) {
  const Context ctx =
      Context::Background().WithDeadline(AddSaturating(Context::Clock::now(), Context::Clock::duration::max()));
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline());
  // 876,000 hours are a hundred years of 365 days, far enough ahead that only a deadline clamped
  // near the end of the range passes.
  EXPECT_GT(*ctx.Deadline(), Context::Clock::now() + hours(24 * 365 * 100));
}

// Here the timeout is relative, so the sum with the present is formed inside WithTimeout and has
// to be clamped there.
TEST(TimeMath, HugeTimeoutNeverWrapsIntoThePast) {
  const Context ctx = Context::Background().WithTimeout(Context::Clock::duration::max());
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GT(*ctx.Deadline(), Context::Clock::now() + hours(24 * 365 * 100));
}

}  // namespace
}  // namespace kv::base
