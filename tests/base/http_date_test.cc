/*
 * Checks reading HTTP dates in their three forms and writing them in one, using the RFC 3339
 * functions to state the expected instants as text.
 */
#include "base/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kv::base {
namespace {

// Refusal becomes nullopt, so a table row can expect either an instant or a failure. The result
// shows whole seconds only.
std::optional<std::string> reread(const std::string& text) {
  SysTime t;
  if (!ParseHTTPDate(text, &t)) return std::nullopt;
  return FormatRFC3339UTC(t);
}

TEST(HTTPDate, ReadsTheThreeForms) {
  // Two-digit years land in different centuries: 94 reads as 1994, 30 as 2030. In the form without
  // commas the day fills two columns, so "Nov  6" is read but "Nov 6" is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"  Sun, 03 Jan 2027 06:00:30 GMT ", "2027-01-03T06:00:30Z"},
      {"Thu, 29 Feb 2024 23:59:59 GMT", "2024-02-29T23:59:59Z"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Tuesday, 01-Jan-30 00:00:00 GMT", "2030-01-01T00:00:00Z"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
      {"Wed Nov 16 08:49:37 1994", "1994-11-16T08:49:37Z"},
      // A leap second is the first second of the next minute.
      {"Sat, 31 Dec 2016 23:59:60 GMT", "2017-01-01T00:00:00Z"},
      // Not dates, or impossible ones.
      {"", std::nullopt},
      {"120", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"Fri, 29 Feb 2023 10:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"2027-01-03T06:00:30Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(reread(text), want) << text;
}

TEST(HTTPDate, WritesTheFixedFormThatReadsBack) {
  SysTime t;
  // The .75 must be cut, not rounded up: the text expected below still ends in second 09.
  ASSERT_TRUE(ParseRFC3339("2027-01-03T06:05:09.75Z", &t));
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 03 Jan 2027 06:05:09 GMT");
  ASSERT_TRUE(ParseRFC3339("1994-11-06T08:49:37Z", &t));
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  SysTime back;
  // Equality holds only because this instant has no fraction; the earlier one would come back 750
  // ms short.
  ASSERT_TRUE(ParseHTTPDate(FormatHTTPDate(t), &back));
  EXPECT_EQ(back, t);
}

}  // namespace
}  // namespace kv::base
