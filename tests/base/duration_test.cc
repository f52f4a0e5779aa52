/*
 * Checks the duration parser against fixed texts and against the formatter's own output. The table
 * covers signs, fractions, units and the exact ends of the 64-bit nanosecond range. The second
 * test feeds FormatDuration's text back in, so the two functions must change together.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "tests/support/expect_result.h"

namespace kv::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ParseDuration, Table) {
  struct Case {
    std::string text;
    nanoseconds want{0};
    std::string wantError;
  };
  // Zero is the one number accepted without a unit. The negative limit reaches one nanosecond
  // further than the positive one, so the sign matters in the range check.
  // 2562047h47m16.854775808s adds up to 9223372036854775808 ns, one past the maximum, though each
  // part alone fits.
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"1h1m1.5s", 3661500ms},
      {"+.5s", 500ms},
      {"1.s", 1s},
      {"0.1h", 360s},
      {"1.0000000000000000000001s", 1s},  // precision beyond 64 bits is dropped
      {"3\xce\xbcs", 3us},
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"", {}, R"(time: invalid duration "")"},
      {"-", {}, R"(time: invalid duration "-")"},
      {".s", {}, R"(time: invalid duration ".s")"},
      {"1", {}, R"(time: missing unit in duration "1")"},
      {"1d", {}, R"(time: unknown unit "d" in duration "1d")"},
      {"9223372036854775808ns", {}, R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", {}, R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", {}, R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::ExpectResult(ParseDuration(c.text), c.want, c.wantError);
  }
}

TEST(ParseDuration, ReadsWhatFormatDurationWrites) {
  const std::vector<nanoseconds> samples = {1ns, 1500ns, 500ms, 2500ms, 90s, 3600s, -2500ms, 1234567ns, 26h + 3s};
  for (nanoseconds d : samples) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace kv::base
