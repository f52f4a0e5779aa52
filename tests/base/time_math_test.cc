/*
 * Checks that adding to a nanosecond time point, and measuring the time left until one, clamp at
 * the ends of the representable range instead of overflowing. The first two tests call the helpers
 * directly. The last two go through Context and check that the largest duration gives a deadline
 * far ahead, not one that has already passed.
 */
#include "base/time_math.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace kv::base {
namespace {

using namespace std::chrono;
using SysNs = time_point<system_clock, nanoseconds>;

// Ten billion seconds is 1e19 ns, above the 64-bit limit of about 9.22e18, so the range has to be
// checked before the duration is converted to nanoseconds.
TEST(TimeMath, AddSaturating) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TimeMath, TimeLeft) {
  const SysNs now(seconds(100));
  EXPECT_EQ(TimeLeft(now + seconds(3), now), seconds(3));
  EXPECT_EQ(TimeLeft(now - seconds(3), now), nanoseconds::zero());
  // The true distance is 100 s more than a duration can hold, so it clamps. With the positive
  // `now` of the next check it fits and must be exact.
  EXPECT_EQ(TimeLeft(SysNs::max(), SysNs(-seconds(100))), nanoseconds::max());
  EXPECT_EQ(TimeLeft(SysNs::max(), now), SysNs::max() - now);
}

TEST(TimeMath, LargestLimitIsAContextThatNeverExpires) {
  const Context ctx =
      Context::Background().WithDeadline(AddSaturating(Context::Clock::now(), Context::Clock::duration::max()));
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GT(*ctx.Deadline(), Context::Clock::now() + hours(24 * 365 * 100));
}

TEST(TimeMath, HugeTimeoutNeverWrapsIntoThePast) {
  const Context ctx = Context::Background().WithTimeout(Context::Clock::duration::max());
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GT(*ctx.Deadline(), Context::Clock::now() + hours(24 * 365 * 100));
}

}  // namespace
}  // namespace kv::base
