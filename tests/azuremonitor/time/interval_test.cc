// Interval texts as users type them.
#include "azuremonitor/time/interval.h"

#include <gtest/gtest.h>

#include "tests/support/expect_result.h"

namespace kv::azmon::time {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Rows that expect success leave wantError unset, and rows that expect failure leave the duration
// at zero.
TEST(ParseIntervalString, Table) {
  struct Case {
    std::string text;
    nanoseconds want{0};
    std::string wantError;
  };
  // A bare whole number counts as seconds. 2d works, but 1.5d is refused as an unknown unit. A
  // year is 365.25 days, 31557600 s, and a month is a twelfth of it, 2629800 s. At most one
  // bracket goes from each end, so <<5s> leaves <5s in the message. 300000000y is about 9.5e24 ns,
  // past the signed 64-bit limit near 9.2e18, so it has to fail instead of wrapping.
  const std::vector<Case> cases = {
      {"30", 30s},
      {"<10s>", 10s},
      {"<5m>", 5min},
      {"10>", 10s},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"2us", 2us},
      {"2\xc2\xb5s", 2us},
      {"250ms", 250ms},
      {"-5m", -5min},
      {"2d", 48h},
      {"1w", 168h},
      {"1M", 2629800s},
      {"1y", 31557600s},
      {"", {}, "invalid interval"},
      {"<>", {}, "empty input"},
      {"1.5d", {}, R"(time: unknown unit "d" in duration "1.5d")"},
      {"5x", {}, R"(time: unknown unit "x" in duration "5x")"},
      {"1m5", {}, R"(time: missing unit in duration "1m5")"},
      {"soon", {}, R"(time: invalid duration "soon")"},
      {"<<5s>", {}, R"(time: invalid duration "<5s")"},
      {"9223372036854775808", {}, R"(time: invalid duration "9223372036854775808")"},
      {"300000000y", {}, R"(time: invalid duration "300000000y")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseIntervalString(c.text);
    test::ExpectResult(got, c.want, c.wantError);
    // The text is the user's, so a failure is not the plugin's.
    if (!got) {
      EXPECT_EQ(SourceInChain(got.error()), ErrorSource::kDownstream);
    }
  }
}

}  // namespace
}  // namespace kv::azmon::time
