// The KQL macro engine: every macro, the interval choice and the error rule.
#include "azuremonitor/macros/kql_macros.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "tests/support/expect_result.h"

namespace kv::azmon::macros {
namespace {

using namespace std::chrono_literals;

// The fraction of a second is dropped from every time written into KQL.
constexpr const char* kFrom = "2024-01-02T03:04:05.678Z";
// The fraction .678 is cut and not rounded, since rounding would give 06 seconds.
constexpr const char* kFromText = "datetime('2024-01-02T03:04:05Z')";
// One hour after kFrom, as interpolate() sets the range. The two have to change together.
constexpr const char* kToText = "datetime('2024-01-02T04:04:05Z')";

// What a case may vary besides the text. With all defaults no interval is set anywhere, so
// $__interval falls back to the one-hour range and gives 60000ms.
struct Shape {
  std::string queryType = "Azure Log Analytics";
  // Wins over all other sources from 1ms upwards. Zero counts as not set, and so does 999us.
  sdk::backend::Duration interval{0};
  // The query model. Its "interval" text comes before its "intervalMs", and both come before the
  // datasource setting.
  std::string json = "{}";
  std::string dsInterval;  // the datasource's "interval" setting, when set
  // Used by $__timeFilter when it names no column itself. When this is empty too, the column is
  // timestamp.
  std::string defaultColumn;
};

// Either want or wantError is filled. Failing cases leave want empty.
struct Case {
  std::string name;
  std::string kql;
  Shape shape;
  std::string want;       // the text, when the call succeeds
  std::string wantError;  // the message, when it fails
};

// Builds a new query and datasource for each call, so no case can affect another.
Result<std::string> interpolate(const std::string& kql, const Shape& shape) {
  sdk::backend::DataQuery query;
  query.RefID = "A";
  query.QueryType = shape.queryType;
  query.Interval = shape.interval;
  query.JSON = shape.json;
  base::SysTime from;
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns a Result.
  EXPECT_TRUE(base::ParseRFC3339(kFrom, &from));
  query.TimeRange = {.From = from, .To = from + 1h};
  DatasourceInfo ds;
  // The key is added only when a case sets it, so the other cases test a missing setting and not
  // an empty one.
  if (!shape.dsInterval.empty()) ds.JSONData["interval"] = shape.dsInterval;
  return KqlInterpolate(query, ds, kql, shape.defaultColumn);
}

// Both ends of the range are inclusive. The column is put in brackets and quotes whichever way it
// was chosen.
std::string filterOn(const std::string& column) {
  return "['" + column + "'] >= " + kFromText + " and ['" + column + "'] <= " + kToText;
}

// For $__timeFilter the column is picked in this order: the macro's own argument, timestamp for
// traces queries, the caller's default, then timestamp. Spaces around an argument are trimmed, and
// empty parentheses count as no argument.
TEST(KqlInterpolate, Macros) {
  // Has a default column although traces queries ignore it, to show that timestamp still wins.
  const Shape traces{.queryType = "Azure Traces", .defaultColumn = "TimeGenerated"};
  const Shape generated{.defaultColumn = "TimeGenerated"};
  // Leaves everything but the model at its default. A model that cannot be decoded sends
  // $__interval straight to the range: with "interval":5 the valid intervalMs of 20 and the
  // datasource's 5m are both passed over, and the result is 60000ms.
  const auto withModel = [](std::string json) { return Shape{.json = std::move(json)}; };
  // Needs a column and a first value that are not empty. The bare word all as the value turns the
  // whole condition into 1 == 1, which keeps every row.
  const std::string containsError = "macro contains needs colName and variableSet";
  // Each value becomes a verbatim literal with @ in front, so the backslashes of '\\server\share'
  // stay as they are and are not doubled. Values without quotes give this error.
  const std::string escapeError = "escapeMulti macro not formatted correctly";

  // Interval texts come out in whole milliseconds: 2d is 172800000ms, a bare 30 means seconds and
  // gives 30000ms, and 1.9ms is cut to 1ms. The name needs no word boundary after it, so
  // $__intervalX becomes 60000msX, and the argument in $__interval(5m) has no effect. When two
  // macros fail, the one further left in the text sets the message, whichever kind it is.
  const std::vector<Case> cases = {
      {"no macros, text kept byte for byte", "T | where x == 'caf\xc3\xa9' // $_ $__ $__time", {},
       "T | where x == 'caf\xc3\xa9' // $_ $__ $__time"},
      // $__timeFilter and its time column.
      {"timeFilter without parentheses", "T | where $__timeFilter", {}, "T | where " + filterOn("timestamp")},
      {"timeFilter with empty parentheses", "$__timeFilter()", {}, filterOn("timestamp")},
      {"timeFilter with the caller's column", "$__timeFilter() and $__timeFilter", generated,
       filterOn("TimeGenerated") + " and " + filterOn("TimeGenerated")},
      {"timeFilter with its own column", "$__timeFilter( TimeGenerated )", {}, filterOn("TimeGenerated")},
      {"own column beats the caller's", "$__timeFilter(created)", generated, filterOn("created")},
      {"traces always use timestamp", "$__timeFilter", traces, filterOn("timestamp")},
      {"traces still take an explicit column", "$__timeFilter(start)", traces, filterOn("start")},
      {"unclosed parenthesis is not an argument", "$__timeFilter(x", {}, filterOn("timestamp") + "(x"},
      {"timeFrom and timeTo ignore arguments", "$__timeFrom(a, b) .. $__timeTo", {},
       std::string(kFromText) + " .. " + kToText},
      // $__contains.
      {"contains all", "$__contains(Computer, all)", {}, "1 == 1"},
      {"contains values", "$__contains( Computer ,  'a' , 'b')", {}, "['Computer'] in ('a','b')"},
      {"contains one value", "$__contains(Computer,'a')", {}, "['Computer'] in ('a')"},
      {"contains without values", "$__contains(Computer)", {}, "", containsError},
      {"contains with an empty column", "$__contains(, 'a')", {}, "", containsError},
      {"contains with an empty first value", "$__contains(Computer, , 'a')", {}, "", containsError},
      {"contains without parentheses", "$__contains", {}, "", containsError},
      // $__escapeMulti.
      {"escapeMulti", R"(where Name in ($__escapeMulti('\\server\share','\\other')))", {},
       R"(where Name in (@'\\server\share', @'\\other'))"},
      {"escapeMulti of one value", "$__escapeMulti('a')", {}, "@'a'"},
      {"escapeMulti keeps bytes that are not UTF-8", "$__escapeMulti('\xff','b')", {}, "@'\xff', @'b'"},
      {"escapeMulti on two lines", "$__escapeMulti('a','b')\n$__escapeMulti('c')", {}, "@'a', @'b'\n@'c'"},
      // Greedy on one line: the first match runs to the last "')" and leaves
      // the second macro without its opening quote.
      {"two escapeMulti on one line", "$__escapeMulti('a','b') or $__escapeMulti('c')", {}, "", escapeError},
      {"escapeMulti without quotes", "$__escapeMulti(abc)", {}, "", escapeError},
      // $__interval.
      {"interval from the range", "bin(t, $__interval)", {}, "bin(t, 60000ms)"},
      {"no word boundary after the name", "$__intervalX $__interval(5m)", {}, "60000msX 60000ms"},
      {"query interval wins", "$__interval", Shape{.interval = 2500ms, .json = R"({"interval":"1h"})"}, "2500ms"},
      {"query interval below 1ms does not count", "$__interval", Shape{.interval = 999us}, "60000ms"},
      {"model interval text", "$__interval", withModel(R"({"interval":"1h"})"), "3600000ms"},
      {"model interval in brackets", "$__interval", withModel(R"({"interval":"<10s>"})"), "10000ms"},
      {"model interval in seconds", "$__interval", withModel(R"({"interval":"30"})"), "30000ms"},
      {"model interval in days", "$__interval", withModel(R"({"interval":"2d"})"), "172800000ms"},
      {"model members in any case", "$__interval", withModel(R"({"INTERVAL":"2m","IntervalMS":5})"), "120000ms"},
      {"interval text beats milliseconds", "$__interval", withModel(R"({"interval":"1s","intervalMs":5})"),
       "1000ms"},
      {"milliseconds without text", "$__interval", withModel(R"({"intervalMs":1234})"), "1234ms"},
      {"0s counts as no text", "$__interval", withModel(R"({"interval":"0s","intervalMs":1234})"), "1234ms"},
      {"datasource interval", "$__interval", Shape{.dsInterval = "5m"}, "300000ms"},
      {"milliseconds beat the datasource", "$__interval", Shape{.json = R"({"intervalMs":20})", .dsInterval = "5m"},
       "20ms"},
      {"unreadable interval text", "$__interval", withModel(R"({"interval":"soon"})"), "60000ms"},
      {"model of the wrong shape", "$__interval", Shape{.json = R"({"interval":5,"intervalMs":20})", .dsInterval = "5m"},
       "60000ms"},
      {"model that is not JSON", "$__interval", Shape{.json = "{", .dsInterval = "5m"}, "60000ms"},
      {"fractional milliseconds truncate", "$__interval", withModel(R"({"interval":"1.9ms"})"), "1ms"},
      // The first error wins.
      {"first of two errors", "$__contains(a) | $__escapeMulti(x)", {}, "", containsError},
      {"first of two errors, other order", "$__escapeMulti(x) | $__contains(a)", {}, "", escapeError},
      {"error after good macros", "$__timeFilter | $__interval | $__contains(c)", {}, "", containsError},
  };
  for (const auto& c : cases) {
    // Puts the case name into each failure message, since all cases fail at the same line.
    SCOPED_TRACE(c.name);
    test::ExpectResult(interpolate(c.kql, c.shape), c.want, c.wantError);
  }
}

}  // namespace
}  // namespace kv::azmon::macros
