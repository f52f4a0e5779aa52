// Reading of answer tables and their conversion into frames.
#include "azuremonitor/loganalytics/response_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "azuremonitor/loganalytics/log_analytics_meta.h"
#include "azuremonitor/loganalytics/response.h"
#include "base/format.h"
#include "base/json_nesting.h"
#include "sdk/data/frame_json.h"
#include "sdk/data/frame_meta.h"

namespace kv::azmon::loganalytics {
namespace {

namespace data = sdk::data;

// One cell as text: "null", the value, times in RFC 3339 with nanoseconds.
std::string cellText(const data::Field& f, size_t row) {
  // The nil test comes before the switch because the typed reads below need a cell that holds a
  // value. A nil cell prints the same as a text cell holding the word null, so a test that must
  // tell the two apart asks NilAt itself.
  if (f.NilAt(row)) return "null";
  // Folding the nullable type onto its plain one lets a single case serve both, so kNullableInt32
  // and kInt32 end up in the same branch.
  switch (data::NonNullableType(f.Type())) {
    case data::FieldType::kString: return std::string(f.Get<std::string>(row));
    case data::FieldType::kJSON: return std::string(f.Get<data::RawJSON>(row));
    case data::FieldType::kInt32: return std::to_string(f.Get<int32_t>(row));
    case data::FieldType::kInt64: return std::to_string(f.Get<int64_t>(row));
    case data::FieldType::kFloat64: return base::FormatFloat(f.Get<double>(row));
    case data::FieldType::kBool: return f.Get<bool>(row) ? "true" : "false";
    // With -1 the fraction is as long as the value needs: the expected texts end in .123Z, in
    // .1234567Z, or in no fraction for a whole second.
    case data::FieldType::kTime: return base::FormatRFC3339UTC(f.Get<data::Time>(row), -1);
    // A type without a branch prints a mark that matches no expected text here, so it shows up as
    // a failed comparison. A new field type in the conversion needs its own case above.
    default: return "?";
  }
}

// Runs both steps, decoding and conversion, and hands back an error of either in the same form, so
// a test that checks a message does not see which step gave it. The defaults describe a plain
// table query with the row limit in force.
Result<std::shared_ptr<data::Frame>> convert(const std::string& table_json, std::string_view format = "table",
                                             std::string_view query_type = "Azure Log Analytics",
                                             bool limit_disabled = false) {
  // The decoded table is local and gone when the frame reaches the test, so the values read from
  // the frame must not depend on it.
  auto table = DecodeResponseTable(table_json);
  if (!table) return Fail(table.error());
  return ResponseTableToFrame(*table, "A", "query", query_type, format, limit_disabled);
}

// The cell goes in as raw JSON, without quoting, so a text case brings its own quotes: "5" in
// quotes tests a string and a bare 5 a number. The type is quoted here but not escaped, so it has
// to be plain text.
std::string oneCell(std::string_view type, std::string_view cell) {
  // The first raw literal ends in a quote mark that belongs to the JSON and opens the type's
  // string; the next literal closes it.
  return R"({"name":"PrimaryResult","columns":[{"name":"c","type":")" + std::string(type) + R"("}],"rows":[[)" +
         std::string(cell) + "]]}";
}

// One column type with one JSON cell and the outcome expected of it. The flag stands last with a
// default, so rows that convert leave it out and failing rows end in true.
struct CellCase {
  std::string type;
  std::string cell;
  // Compared just for cells that convert. A failing row still has to fill it, as the message
  // follows it in the initializer.
  data::FieldType field_type;
  std::string want;  // the cell as cellText prints it, or the error message
  bool fails = false;
};

// Makes a separate test of each CellCase, so a fatal assertion in one leaves the others running.
class KustoCells : public ::testing::TestWithParam<CellCase> {};

// Sends a one-cell table through convert and compares the outcome with the case: the exact error
// text when it should fail, otherwise the field's type, name, length and printed value.
TEST_P(KustoCells, ConvertOrFailWithTheExactMessage) {
  const CellCase& c = GetParam();
  auto frame = convert(oneCell(c.type, c.cell));
  // The failing branch returns early because there is no frame to look into; whatever comes after
  // it may rely on a converted cell.
  if (c.fails) {
    ASSERT_FALSE(frame.has_value()) << c.type << " " << c.cell;
    EXPECT_EQ(frame.error().Message(), c.want);
    return;
  }
  ASSERT_TRUE(frame.has_value()) << frame.error().Message();
  // A result can succeed and still hold a null frame, as it does for a table without rows, so the
  // pointer is checked before it is followed.
  ASSERT_TRUE(*frame);
  ASSERT_EQ((*frame)->Fields.size(), 1u);
  const data::Field& f = *(*frame)->Fields[0];
  EXPECT_EQ(f.Type(), c.field_type);
  EXPECT_EQ(f.Name, "c");
  // Fatal, since the next line reads row 0 and needs it to exist.
  ASSERT_EQ(f.Len(), 1u);
  // Comparing text keeps the check exact for big integers. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so a conversion by way of floating point would print a neighbouring
  // number.
  EXPECT_EQ(cellText(f, 0), c.want);
}

using FT = data::FieldType;
INSTANTIATE_TEST_SUITE_P(
    AllTypes, KustoCells,
    ::testing::Values(
        // texts
        CellCase{"string", R"("web-01")", FT::kNullableString, "web-01"},
        CellCase{"string", "null", FT::kNullableString, "null"},
        CellCase{"string", R"("a\"b\\c\u00e9\ud83d\ude00\n")", FT::kNullableString, "a\"b\\c\u00e9\U0001F600\n"},
        CellCase{"string", R"("lone \ud800 surrogate")", FT::kNullableString, "lone \uFFFD surrogate"},
        CellCase{"string", "5", FT::kNullableString, "unexpected type, expected string but got json.Number", true},
        CellCase{"string", "true", FT::kNullableString, "unexpected type, expected string but got bool", true},
        CellCase{"string", R"({"a":1})", FT::kNullableString,
                 "unexpected type, expected string but got map[string]interface {}", true},
        CellCase{"guid", "[1]", FT::kNullableString, "unexpected type, expected string but got []interface {}", true},
        CellCase{"guid", R"("74be27de-1e4e-49d9-b579-fe0b331d3642")", FT::kNullableString,
                 "74be27de-1e4e-49d9-b579-fe0b331d3642"},
        CellCase{"timespan", R"("00:00:01.5000000")", FT::kNullableString, "00:00:01.5000000"},
        CellCase{"dynamic", R"("{\"cpu\":0.5,\"tags\":[\"a\"]}")", FT::kNullableString,
                 R"({"cpu":0.5,"tags":["a"]})"},
        // any JSON value, written back compact with sorted keys
        CellCase{"object", R"({"b": 1.50, "a": "<x>", "b": 2})", FT::kNullableString, R"({"a":"\u003cx\u003e","b":2})"},
        CellCase{"object", R"([1, {"z": null, "y": true}])", FT::kNullableString, R"([1,{"y":true,"z":null}])"},
        CellCase{"object", R"("text")", FT::kNullableString, R"("text")"},
        CellCase{"object", "12345678901234567890", FT::kNullableString, "12345678901234567890"},
        CellCase{"object", "null", FT::kNullableString, "null"},
        // times
        CellCase{"datetime", R"("2024-01-02T03:04:05.123Z")", FT::kNullableTime, "2024-01-02T03:04:05.123Z"},
        CellCase{"datetime", R"("2024-01-02T03:04:05.1234567Z")", FT::kNullableTime, "2024-01-02T03:04:05.1234567Z"},
        CellCase{"datetime", R"("2024-01-02T05:04:05+02:00")", FT::kNullableTime, "2024-01-02T03:04:05Z"},
        CellCase{"datetime", R"("2024-01-02T03:04:05.1234567891Z")", FT::kNullableTime, "2024-01-02T03:04:05.123456789Z"},
        // beyond nanoseconds since 1970: the edge of the range, not a wrapped time
        CellCase{"datetime", R"("9999-12-31T23:59:59Z")", FT::kNullableTime, "2262-04-11T23:47:16.854775807Z"},
        CellCase{"datetime", R"("1601-01-01T00:00:00Z")", FT::kNullableTime, "1677-09-21T00:12:43.145224192Z"},
        CellCase{"datetime", R"("2024-02-30T00:00:00Z")", FT::kNullableTime,
                 R"(parsing time "2024-02-30T00:00:00Z" as "2006-01-02T15:04:05.999999999Z07:00": not a time of this form)",
                 true},
        CellCase{"datetime", R"("2024-01-02 03:04:05Z")", FT::kNullableTime,
                 R"(parsing time "2024-01-02 03:04:05Z" as "2006-01-02T15:04:05.999999999Z07:00": not a time of this form)",
                 true},
        CellCase{"datetime", "1704164645", FT::kNullableTime, "unexpected type, expected string but got json.Number",
                 true},
        // integers from their decimal text
        CellCase{"int", "2147483647", FT::kNullableInt32, "2147483647"},
        CellCase{"integer", "-2147483648", FT::kNullableInt32, "-2147483648"},
        CellCase{"int", "2147483648", FT::kNullableInt32,
                 R"(strconv.ParseInt: parsing "2147483648": value out of range)", true},
        CellCase{"int", "1.5", FT::kNullableInt32, R"(strconv.ParseInt: parsing "1.5": invalid syntax)", true},
        CellCase{"int", "1e3", FT::kNullableInt32, R"(strconv.ParseInt: parsing "1e3": invalid syntax)", true},
        CellCase{"int", R"("5")", FT::kNullableInt32, "unexpected type, expected json.Number but got string", true},
        CellCase{"long", "9007199254740993", FT::kNullableInt64, "9007199254740993"},
        CellCase{"long", "-9223372036854775808", FT::kNullableInt64, "-9223372036854775808"},
        CellCase{"long", "9223372036854775808", FT::kNullableInt64,
                 R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)", true},
        CellCase{"long", "false", FT::kNullableInt64, "unexpected type, expected json.Number but got bool", true},
        // floats
        CellCase{"real", "0.1", FT::kNullableFloat64, "0.1"},
        CellCase{"real", "-1.5e-3", FT::kNullableFloat64, "-0.0015"},
        CellCase{"real", "1e-400", FT::kNullableFloat64, "0"},
        CellCase{"real", R"("NaN")", FT::kNullableFloat64, "NaN"},
        CellCase{"real", R"("Infinity")", FT::kNullableFloat64, "+Inf"},
        CellCase{"real", R"("-Infinity")", FT::kNullableFloat64, "-Inf"},
        CellCase{"real", "1e999", FT::kNullableFloat64, R"(strconv.ParseFloat: parsing "1e999": value out of range)",
                 true},
        CellCase{"real", R"("abc")", FT::kNullableFloat64,
                 "unexpected type, expected json.Number but got type string for value abc", true},
        CellCase{"real", R"("nan")", FT::kNullableFloat64,
                 "unexpected type, expected json.Number but got type string for value nan", true},
        CellCase{"real", R"({"b":[1,"x"],"a":true})", FT::kNullableFloat64,
                 "unexpected type, expected json.Number but got type map[string]interface {} for value "
                 "map[a:true b:[1 x]]",
                 true},
        CellCase{"decimal", R"("12.25")", FT::kNullableFloat64, "12.25"},
        CellCase{"decimal", R"("-Inf")", FT::kNullableFloat64, "-Inf"},
        CellCase{"number", "7", FT::kNullableFloat64, "7"},
        CellCase{"decimal", R"("12,5")", FT::kNullableFloat64, R"(strconv.ParseFloat: parsing "12,5": invalid syntax)",
                 true},
        CellCase{"decimal", "true", FT::kNullableFloat64,
                 "unexpected type, expected json.Number or string but got type bool with a value of true", true},
        // booleans
        CellCase{"bool", "true", FT::kNullableBool, "true"},
        CellCase{"bool", "false", FT::kNullableBool, "false"},
        CellCase{"bool", "null", FT::kNullableBool, "null"},
        CellCase{"bool", R"("true")", FT::kNullableBool, "unexpected type, expected bool but got string", true},
        CellCase{"bool", "1", FT::kNullableBool, "unexpected type, expected bool but got json.Number", true},
        // types the conversion does not know
        CellCase{"blob", R"("x")", FT::kNullableString, "unsupported analytics column type blob", true}));

// Fields follow the order of the columns, and the second row, made of nulls, shows how a missing
// value looks in a time, a text and an integer column.
TEST(ResponseTableToFrame, FrameShapeAndColumnTypesInTheMeta) {
  auto frame = convert(R"({"name":"PrimaryResult","columns":[
      {"name":"TimeGenerated","type":"datetime"},{"name":"Computer","type":"string"},{"name":"Count","type":"long"}],
      "rows":[["2024-01-02T03:04:05Z","web-01",3],[null,null,null]]})");
  ASSERT_TRUE(frame.has_value()) << frame.error().Message();
  const data::Frame& f = **frame;
  ASSERT_EQ(f.Fields.size(), 3u);
  EXPECT_EQ(f.Fields[0]->Name, "TimeGenerated");
  EXPECT_EQ(f.Fields[1]->Name, "Computer");
  EXPECT_EQ(f.Fields[2]->Name, "Count");
  // Labels must be unset altogether, which differs from a set but empty collection.
  EXPECT_FALSE(f.Fields[0]->Labels.has_value());
  EXPECT_EQ(f.Rows(), 2u);
  // A JSON null has to become a nil cell in each of the three types, not a zero time, an empty
  // text or 0.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(f.Fields[i]->NilAt(1));
  ASSERT_TRUE(f.Meta);
  base::JsonWriter custom;
  // The custom meta is checked through the JSON it writes, which pins down the member name and the
  // order of the types as well as their values. The types appear as the answer spelled them, not
  // as field types.
  f.Meta->Custom->WriteJSON(custom);
  EXPECT_EQ(custom.str(), R"({"azureColumnTypes":["datetime","string","long"]})");
  EXPECT_TRUE(f.Meta->Notices.empty());
}

// Kusto datetimes run from year 1 to 9999, nanoseconds since 1970 from
// 1677 to 2262: what lies outside is held at the clock's ends, and the JSON
// form writes the held instant exactly (whole milliseconds toward the
// earlier instant, the rest in "nanos").
TEST(ResponseTableToFrame, DatetimesOutsideTheClockHoldItsEndsInBothForms) {
  // A datetime cell with the instant the frame should hold (ns) and the two parts the JSON form
  // splits it into. They fit together as ms * 1000000 + nanos == ns, with nanos from 0 to 999999
  // even before 1970. For ns = -500 that gives ms = -1 and nanos = 999500.
  struct Case {
    const char* cell;
    int64_t ns;
    int64_t ms;
    int64_t nanos;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // The edges come in pairs. The text ending in 145224191Z lies one nanosecond below the smallest
  // instant and is held there, while 145224192Z is that instant itself; 854775807Z and 854775808Z
  // do the same at the top. The 145.999 case lies just inside the range and checks that
  // milliseconds round down: -9223372036855 * 1000000 + 999000 is -9223372036854001000.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", kMin, -9223372036855, 224192},
      {"1024-03-01T00:00:00Z", kMin, -9223372036855, 224192},
      {"1677-09-21T00:12:43.145224191Z", kMin, -9223372036855, 224192},
      {"1677-09-21T00:12:43.145224192Z", kMin, -9223372036855, 224192},
      {"1677-09-21T00:12:43.145999Z", -9223372036854001000, -9223372036855, 999000},
      {"1969-12-31T23:59:59.9999995Z", -500, -1, 999500},
      {"1970-01-01T00:00:00.0000005Z", 500, 0, 500},
      {"2262-04-11T23:47:16.854775807Z", kMax, 9223372036854, 775807},
      {"2262-04-11T23:47:16.854775808Z", kMax, 9223372036854, 775807},
      {"9999-12-31T23:59:59.9999999Z", kMax, 9223372036854, 775807},
  };
  std::string rows;
  // The cases share one table, one row each, so row i of the frame belongs to cases[i]. The comma
  // is left out before the first row, when the text is still empty.
  for (const auto& c : cases) rows += std::string(rows.empty() ? "" : ",") + "[\"" + c.cell + "\"]";
  auto frame = convert(R"({"name":"PrimaryResult","columns":[{"name":"t","type":"datetime"}],"rows":[)" + rows + "]}");
  ASSERT_TRUE(frame.has_value()) << frame.error().Message();
  const data::Field& f = *(*frame)->Fields.at(0);
  // The loop below indexes the field and the encoded arrays by case, so a wrong row count has to
  // stop the test here.
  ASSERT_EQ(f.Len(), std::size(cases));
  auto encoded = data::MarshalJSON(**frame);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  const auto doc = nlohmann::json::parse(*encoded);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].cell);
    EXPECT_EQ(f.Get<data::Time>(i).time_since_epoch().count(), cases[i].ns);
    // The first index picks the column and the second the row. Both parts are read as 64-bit
    // integers, since the last digits are what is being tested.
    EXPECT_EQ(doc["data"]["values"][0][i].get<int64_t>(), cases[i].ms);
    EXPECT_EQ(doc["data"]["nanos"][0][i].get<int64_t>(), cases[i].nanos);
  }
}

// An answer without rows is a success that carries a null frame, not an error and not an empty
// frame. Callers have to check the pointer as well as the result. The column type "unknown" raises
// no error here, although a cell in the unsupported type blob does.
TEST(ResponseTableToFrame, TableWithoutRowsGivesNoFrame) {
  // Three spellings of no rows: an empty list, a null member, and a list with nothing but spaces
  // between its brackets.
  for (const char* rows : {"[]", "null", " [ ] "}) {
    auto frame = convert(std::string(R"({"name":"PrimaryResult","columns":[{"name":"c","type":"unknown"}],"rows":)") +
                         rows + "}");
    ASSERT_TRUE(frame.has_value()) << frame.error().Message();
    EXPECT_FALSE(*frame) << rows;
  }
}

// A table of the rows [from, n): a long column holding the row index and a
// text column.
std::string numberedRows(size_t n, size_t from = 0) {
  // The header matches the two values written per row below; a change to one needs the same change
  // in the other.
  std::string json = R"({"name":"PrimaryResult","columns":[{"name":"i","type":"long"},{"name":"s","type":"string"}],"rows":[)";
  // Rows carry their absolute index, so pages such as [0, 20000) and [20000, 20005) join into one
  // unbroken sequence, and a lost or swapped row shows as a wrong number.
  for (size_t i = from; i < n; ++i) {
    // Compared with from and not with 0, because a later page starts at a higher index and must
    // not begin with a comma.
    if (i > from) json += ',';
    // The text holds escaped quotes followed by ],[ so that it looks like the border between two
    // rows. Code that splits rows by brackets without keeping track of strings would cut here.
    json += "[" + std::to_string(i) + ",\"row " + std::to_string(i) + " \\\"quoted\\\" ],[ not a row\"]";
  }
  return json + "]}";
}

// The cap needs both the logs format and a limit that is not switched off. The four cases change
// one condition at a time and check the row count together with the notice.
TEST(ResponseTableToFrame, RowCapOfLogResults) {
  // One row more than the cap, the smallest table that gets cut.
  const std::string table = numberedRows(30001);
  struct Case {
    std::string format;
    bool limit_disabled;
    size_t rows;
    bool notice;
  };
  for (const Case& c : {Case{"logs", false, 30000, true}, Case{"table", false, 30001, false},
                        Case{"time_series", false, 30001, false}, Case{"logs", true, 30001, false}}) {
    SCOPED_TRACE(c.format + (c.limit_disabled ? " without limit" : ""));
    auto frame = convert(table, c.format, "Azure Log Analytics", c.limit_disabled);
    ASSERT_TRUE(frame.has_value()) << frame.error().Message();
    const data::Frame& f = **frame;
    ASSERT_EQ(f.Rows(), c.rows);
    // Rows come out whole and in order across the parser's chunks.
    for (size_t i = 0; i < c.rows; ++i) {
      // Fatal inside the loop, so a shift in the rows ends the test at the first wrong one instead
      // of reporting thousands.
      ASSERT_EQ(f.Fields[0]->Get<int64_t>(i), static_cast<int64_t>(i));
      ASSERT_EQ(f.Fields[1]->Get<std::string>(i), "row " + std::to_string(i) + " \"quoted\" ],[ not a row");
    }
    ASSERT_TRUE(f.Meta);
    // The notice has to appear exactly when rows were dropped; the other cases must leave the list
    // empty.
    if (c.notice) {
      ASSERT_EQ(f.Meta->Notices.size(), 1u);
      EXPECT_EQ(f.Meta->Notices[0].Severity, data::NoticeSeverity::kWarning);
      EXPECT_EQ(f.Meta->Notices[0].Text, "The number of results in the result set has been limited to 30,000.");
    } else {
      EXPECT_TRUE(f.Meta->Notices.empty());
    }
  }
  // A table of exactly 30000 rows fits the cap: nothing is dropped, so no notice may claim it was.
  auto capped_at = convert(numberedRows(30000), "logs");
  ASSERT_TRUE(capped_at.has_value());
  EXPECT_EQ((*capped_at)->Rows(), 30000u);
  EXPECT_TRUE((*capped_at)->Meta->Notices.empty());
}

// Appending pages and cutting the result must work on any row, not just where one page ends. The
// rows are checked after conversion, by index and text, which shows both loss and disorder.
TEST(ResponseRows, JoinedAndCutRowsConvertWholeAndInOrder) {
  // Three answers, the first and last of several parser chunks each.
  const std::vector<std::pair<size_t, size_t>> pages = {{0, 20000}, {20000, 20005}, {20005, 40000}};
  // The cuts fall in different places: 40000 removes nothing, 25000 ends inside the third page,
  // 20003 inside the short second one, 20000 exactly between the first two, and 1 leaves a single
  // row of the first.
  for (size_t keep : {40000u, 25000u, 20003u, 20000u, 1u}) {
    SCOPED_TRACE(keep);
    // Decoded afresh for each cut, since Append and Truncate change the table in place.
    auto joined = DecodeResponseTable(numberedRows(pages[0].second, pages[0].first));
    ASSERT_TRUE(joined.has_value()) << joined.error().Message();
    for (size_t p = 1; p < pages.size(); ++p) {
      auto page = DecodeResponseTable(numberedRows(pages[p].second, pages[p].first));
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      // Append takes the rows over by move and leaves the source empty, which the next line holds
      // it to.
      joined->Rows.Append(std::move(page->Rows));
      EXPECT_TRUE(page->Rows.empty());
    }
    ASSERT_EQ(joined->Rows.size(), 40000u);
    // Cutting comes before conversion, so the frame below has to show the shortened table and not
    // the 40000 rows joined above.
    joined->Rows.Truncate(keep);
    ASSERT_EQ(joined->Rows.size(), keep);
    auto frame = ResponseTableToFrame(*joined, "A", "", "Azure Resource Graph", "table", false);
    ASSERT_TRUE(frame.has_value()) << frame.error().Message();
    const data::Frame& f = **frame;
    ASSERT_EQ(f.Rows(), keep);
    for (size_t i = 0; i < keep; ++i) {
      ASSERT_EQ(f.Fields[0]->Get<int64_t>(i), static_cast<int64_t>(i));
      ASSERT_EQ(f.Fields[1]->Get<std::string>(i), "row " + std::to_string(i) + " \"quoted\" ],[ not a row");
    }
  }

  // A bad row of a later answer is named by its place in the joined table.
  auto joined = DecodeResponseTable(numberedRows(3));
  // Row [4] lacks its second value, yet this page decodes; the number of values in a row is
  // checked at conversion.
  auto bad = DecodeResponseTable(R"({"columns":[{"name":"i","type":"long"},{"name":"s","type":"string"}],)"
                                 R"("rows":[[3,"row 3"],[4]]})");
  ASSERT_TRUE(joined.has_value() && bad.has_value());
  // Three rows come first, so the short row, index 1 in its own answer, becomes index 4 in the
  // joined table, and the error has to say rows[4].
  joined->Rows.Append(std::move(bad->Rows));
  auto failed = ResponseTableToFrame(*joined, "A", "", "Azure Resource Graph", "table", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "failed to decode the table response: rows[4]: the row has 1 values but the table has 2 columns");
}

// Tag columns turn into lists of key and value pairs when both the format and the query type call
// for a trace. The column named other has the same type and keeps its text, so the choice goes by
// column name.
TEST(ResponseTableToFrame, TraceTagColumnsOfTraceResults) {
  // A dynamic cell is a JSON string whose content is JSON again, hence the escaped quotes: the
  // tags must be parsed a second time after the cell is read.
  const std::string table = R"({"name":"PrimaryResult","columns":[{"name":"tags","type":"dynamic"},
      {"name":"serviceTags","type":"dynamic"},{"name":"other","type":"dynamic"}],
      "rows":[["{\"b\":\"2\",\"a\":\"1\",\"c\":\"\",\"d\":null,\"n\":3}","{}","{\"b\":\"2\"}"],[null,null,null]]})";
  auto trace = convert(table, "trace", "Azure Traces");
  ASSERT_TRUE(trace.has_value()) << trace.error().Message();
  const data::Frame& f = **trace;
  EXPECT_EQ(f.Fields[0]->Type(), FT::kNullableJSON);
  EXPECT_EQ(f.Fields[1]->Type(), FT::kNullableJSON);
  EXPECT_EQ(f.Fields[2]->Type(), FT::kNullableString);
  // Of five tags three remain, sorted by key: c with its empty text and d with null are dropped,
  // and n stays the number 3 instead of turning into text.
  EXPECT_EQ(cellText(*f.Fields[0], 0), R"([{"value":"1","key":"a"},{"value":"2","key":"b"},{"value":3,"key":"n"}])");
  // An empty object gives an empty list, whereas a null cell stays nil, as the check of row 1
  // shows.
  EXPECT_EQ(cellText(*f.Fields[1], 0), "[]");
  EXPECT_EQ(cellText(*f.Fields[2], 0), R"({"b":"2"})");
  EXPECT_TRUE(f.Fields[0]->NilAt(1));

  // One condition alone is not enough: either the trace format or the traces query type is missing
  // in each pair, and the tags stay plain text.
  for (auto [format, type] : {std::pair{"table", "Azure Traces"}, std::pair{"trace", "Azure Log Analytics"}}) {
    auto plain = convert(table, format, type);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain)->Fields[0]->Type(), FT::kNullableString) << format << " " << type;
  }
  // The cell is valid JSON but a list, and tags have to be an object. The query type spanseek
  // takes the tag path too, and the failure ends the whole conversion.
  auto bad = convert(R"({"columns":[{"name":"tags","type":"dynamic"}],"rows":[["[1]"]]})", "trace", "spanseek");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "failed to unmarshal trace tags: json: cannot unmarshal array into Go value of type map[string]interface {}");
}

// `levels` lists (or objects) inside one another around 1.
std::string nested(size_t levels, bool objects = false) {
  std::string out;
  // Writes the opening brackets, and the closing ones follow after the 1, so nested(2) gives [[1]]
  // and nested(2, true) gives {"k":{"k":1}}. The text is built in a loop and not by recursion, so
  // a depth of 200000 is no strain on the stack.
  for (size_t i = 0; i < levels; ++i) out += objects ? R"({"k":)" : "[";
  out += "1";
  out.append(levels, objects ? '}' : ']');
  return out;
}

// Every walk over a cell's value holds to the shared limit: as deep as it
// allows converts as before, one level more fails the query with the
// nesting error, however the cell is read.
TEST(ResponseTableToFrame, CellsNestedPastTheLimitGiveTheNestingError) {
  // Building the inputs from the shared constant keeps them at the edge if it changes. The message
  // expected below spells out 1000 and would have to change with it.
  const size_t limit = base::kMaxJSONNesting;
  struct Case {
    std::string name, table, format, want;  // want: the cell as cellText prints it; empty when it fails
  };
  const std::string deep_list = nested(limit), deep_object = nested(limit, true);
  // Depth counts from the value being walked, not from the start of the document: a cell may use
  // the full limit although it already sits inside the table, its rows and its row. For trace tags
  // the tag object is itself one level, so a value of limit - 1 levels just fits and one of limit
  // levels does not. A member that is skipped obeys the same limit, since it has to be walked to
  // find its end.
  const Case cases[] = {
      {"object cell of lists", oneCell("object", deep_list), "table", deep_list},
      {"object cell of lists, one more", oneCell("object", nested(limit + 1)), "table", ""},
      {"object cell of objects", oneCell("object", deep_object), "logs", deep_object},
      {"object cell of objects, one more", oneCell("object", nested(limit + 1, true)), "time_series", ""},
      {"object cell, far deeper", oneCell("object", nested(200000)), "table", ""},
      {"real cell, one more", oneCell("real", nested(limit + 1)), "table", ""},
      {"decimal cell, one more", oneCell("decimal", nested(limit + 1, true)), "table", ""},
      {"trace tags", R"({"columns":[{"name":"tags","type":"dynamic"}],"rows":[["{\"a\":)" + nested(limit - 1) + R"(}"]]})",
       "trace", R"([{"value":)" + nested(limit - 1) + R"(,"key":"a"}])"},
      {"trace tags, one more", R"({"columns":[{"name":"tags","type":"dynamic"}],"rows":[["{\"a\":)" + nested(limit) + R"(}"]]})",
       "trace", ""},
      {"skipped member", R"({"x":)" + deep_object + R"(,"columns":[{"name":"c","type":"long"}],"rows":[[7]]})",
       "table", "7"},
      {"skipped member, one more",
       R"({"x":)" + nested(limit + 1, true) + R"(,"columns":[{"name":"c","type":"long"}],"rows":[[7]]})", "table", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query type follows the format, because tag columns are parsed just when both ask for a
    // trace.
    auto frame = convert(c.table, c.format, c.format == "trace" ? "Azure Traces" : "Azure Log Analytics");
    // An empty text can stand for failure because no converting case here prints as empty.
    if (c.want.empty()) {
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error().Message(), "JSON value nested deeper than 1000 levels");
      // The source is looked up along the error chain, so it must be found even if the error was
      // wrapped on its way.
      EXPECT_EQ(SourceInChain(frame.error()), ErrorSource::kDownstream);
      continue;
    }
    ASSERT_TRUE(frame.has_value()) << frame.error().Message();
    EXPECT_EQ(cellText(*(*frame)->Fields[0], 0), c.want);
  }
  // The error text of a number column holding a list prints the whole list.
  auto real = convert(oneCell("real", deep_list));
  // This list is exactly as deep as allowed, so the wrong type is reported and not the nesting.
  // The message prints lists with spaces between items, and with one item per level that equals
  // the JSON text, which is why deep_list can be appended as it is.
  ASSERT_FALSE(real.has_value());
  EXPECT_EQ(real.error().Message(),
            "unexpected type, expected json.Number but got type []interface {} for value " + deep_list);
}

struct BadTable {
  // Also serves as the suffix of the test's name, so it must be unique and made of letters, digits
  // or underscores.
  std::string name;
  std::string json;
  std::string error;
};

class BadTables : public ::testing::TestWithParam<BadTable> {};

// Faults in the rows surface when the rows are converted, with their place.
TEST_P(BadTables, FailWithTheirPlaceAndNoFrame) {
  const BadTable& c = GetParam();
  auto frame = convert(c.json);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().Message(), c.error);
}

// Left open after "rows": so that each case adds its own list of rows and the closing brace.
const std::string kTwoColumns = R"({"columns":[{"name":"a","type":"long"},{"name":"b","type":"string"}],"rows":)";

// Places count from 0: rows[1][0] is the first value of the second row. A row that is too long is
// counted to its end, so the message says 4 values and not 3. The control character case uses an
// ordinary literal because \n must reach the parser as a real line break, which a raw literal
// would leave as an escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, BadTables,
    ::testing::Values(
        BadTable{"RowTooShort", kTwoColumns + R"([[1,"x"],[2]]})",
                 "failed to decode the table response: rows[1]: the row has 1 values but the table has 2 columns"},
        BadTable{"RowTooLong", kTwoColumns + R"([[1,"x",3,4]]})",
                 "failed to decode the table response: rows[0]: the row has 4 values but the table has 2 columns"},
        BadTable{"BadLiteral", kTwoColumns + R"([[1,"x"],[tru,"y"]]})",
                 "failed to decode the table response: rows[1][0]: invalid literal"},
        BadTable{"LeadingZero", kTwoColumns + R"([[01,"x"]]})",
                 "failed to decode the table response: rows[0][0]: invalid number"},
        BadTable{"RawControlCharacter", kTwoColumns + "[[1,\"a\nb\"]]}",
                 "failed to decode the table response: rows: Within strings, some characters must be escaped, we found "
                 "unescaped characters"},
        BadTable{"MissingComma", kTwoColumns + R"([[1 "x"]]})",
                 "failed to decode the table response: rows[0][1]: The JSON document has an improper structure: missing "
                 "or superfluous commas, braces, missing keys, etc."}),
    [](const auto& info) { return info.param.name; });

// These faults are found by decoding alone, with no conversion. They concern the outline of the
// document, such as a cut-off end, a wrong kind of value or text after the closing brace.
TEST(DecodeResponseTable, ShapeFaults) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The dividing line shows in the rows: a 2 where a row should start is refused here, while a row
  // with too few values passes decoding and fails later. An empty input and one cut off inside a
  // row both report an unexpected end, the second with its place.
  for (const Case& c : {
           Case{"", "failed to decode the table response: unexpected end of JSON input"},
           Case{"<html>", "failed to decode the table response: invalid character '<' looking for beginning of object"},
           Case{R"({"rows":[[1],[2)", "failed to decode the table response: rows: unexpected end of JSON input"},
           Case{R"({"rows":[[1],2]})",
                "failed to decode the table response: rows[1]: invalid character '2' looking for beginning of a row "
                "(a list of values)"},
           Case{R"({"rows":[[1]] ,})",
                "failed to decode the table response: invalid character '}' looking for beginning of object key "
                "string"},
           Case{R"({"columns":[{"name":5}]})",
                "failed to decode the table response: columns[0]: invalid character '5' looking for beginning of "
                "string"},
           Case{R"({"rows":[]} x)", "failed to decode the table response: invalid character 'x' after top-level value"},
           Case{R"({"name":"a\qb"})", "failed to decode the table response: name: invalid character in string literal"},
       }) {
    auto table = DecodeResponseTable(c.json);
    ASSERT_FALSE(table.has_value()) << c.json;
    EXPECT_EQ(table.error().Message(), c.error) << c.json;
  }
}

// Member names match in any mix of case, both in the table and in its columns. An unknown member
// is passed over whole, including the lists and objects inside it.
TEST(DecodeResponseTable, KeysMatchWithoutCaseAndUnknownMembersAreSkipped) {
  auto table = DecodeResponseTable(R"({"NAME":"PrimaryResult","extra":{"x":[1,{"y":null}]},
      "Columns":[{"Name":"a","TYPE":"long","ignored":true}],"ROWS":[[1],[2]]})");
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  EXPECT_EQ(table->Name, "PrimaryResult");
  ASSERT_EQ(table->Columns.size(), 1u);
  EXPECT_EQ(table->Columns[0].Name, "a");
  EXPECT_EQ(table->Columns[0].Type, "long");
  // The row count is known right after decoding, before any cell is converted.
  EXPECT_EQ(table->Rows.size(), 2u);
}

// The member name selects the table and also leads the place in errors, and the last argument
// names the service in the message. Members beside the table are passed over.
TEST(DecodeResponseTableMember, ReadsTheTableUnderItsMember) {
  auto table = DecodeResponseTableMember(
      R"({"totalRecords":1,"data":{"columns":[{"name":"name","type":"string"}],"rows":[["vm-a"]]},"facets":[]})",
      "data", "Azure Resource Graph");
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  auto frame = ResponseTableToFrame(*table, "A", "", "Azure Resource Graph", "table", false);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(cellText(*(*frame)->Fields[0], 0), "vm-a");

  auto bad = DecodeResponseTableMember(R"({"data":{"rows":[[1,]]}})", "data", "Azure Resource Graph");
  // Decoding succeeds although the row holds a stray comma: its brackets are balanced, and its
  // values are not parsed until the conversion below, which reports the fault.
  ASSERT_TRUE(bad.has_value());
  auto failed = ResponseTableToFrame(*bad, "A", "", "Azure Resource Graph", "table", false);
  ASSERT_FALSE(failed.has_value());
  // Just the start is compared, which covers the service name and the place carried over from
  // decoding; the parser's own wording is left open.
  EXPECT_TRUE(failed.error().Message().starts_with("failed to decode the Azure Resource Graph response: data.rows[0]"))
      << failed.error().Message();
}

// A partial failure brings tables and an error in one answer, so decoding must succeed and keep
// both for the caller.
TEST(DecodeLogAnalyticsResponse, TablesAndThePartialFailure) {
  auto resp = DecodeLogAnalyticsResponse(R"({"tables":[
      {"name":"Other","columns":[],"rows":[]},
      {"name":"PrimaryResult","columns":[{"name":"a","type":"long"}],"rows":[[1]]},
      {"name":"PrimaryResult","columns":[],"rows":[]}],
    "error":{"code":"PartialError","message":"A","details":[
      {"code":"x","message":"B","innererror":{"code":"y","message":"C","severity":2,"severityName":"Error"}},
      {"message":null}]}})");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_EQ(resp->Tables.size(), 3u);
  auto primary = GetPrimaryResultTable(*resp);
  ASSERT_TRUE(primary.has_value());
  // The first table of that name is taken, even though another follows. The result points into
  // resp, so it is valid no longer than resp and its list of tables.
  EXPECT_EQ(*primary, &resp->Tables[1]);
  ASSERT_TRUE(resp->Error.has_value());
  EXPECT_EQ(resp->Error->Code, "PartialError");
  EXPECT_EQ(resp->Error->Message, "A");
  // The second detail has a null message and no inner error. It still counts as a detail, with its
  // inner error unset.
  ASSERT_EQ(resp->Error->Details.size(), 2u);
  ASSERT_TRUE(resp->Error->Details[0].Innererror.has_value());
  EXPECT_EQ(resp->Error->Details[0].Innererror->Message, "C");
  EXPECT_EQ(resp->Error->Details[0].Innererror->Severity, 2);
  EXPECT_EQ(resp->Error->Details[0].Innererror->SeverityName, "Error");
  EXPECT_FALSE(resp->Error->Details[1].Innererror.has_value());

  // Member names ignore case but the table's name does not: primaryresult is not found. The
  // missing table is an error of the lookup, as the answer itself decodes.
  auto none = DecodeLogAnalyticsResponse(R"({"tables":[{"name":"primaryresult","rows":[]}]})");
  ASSERT_TRUE(none.has_value());
  auto missing = GetPrimaryResultTable(*none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no data as PrimaryResult table is missing from the response");

  // The first table is sound, so the place has to name the second one by its index, tables[1], and
  // the member at fault within it.
  auto bad = DecodeLogAnalyticsResponse(R"({"tables":[{"name":"PrimaryResult","rows":[[1]]},{"columns":7}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "failed to decode the Log Analytics response: tables[1].columns: invalid character '7' looking for "
            "beginning of array");
}

TEST(LogAnalyticsMeta, WritesColumnTypesAlwaysAndTheLinkWhenSet) {
  LogAnalyticsMeta meta;
  base::JsonWriter empty;
  // With nothing set, the column types are still written as an empty list, and the link is left
  // out instead of appearing as an empty text.
  meta.WriteJSON(empty);
  EXPECT_EQ(empty.str(), R"({"azureColumnTypes":[]})");
  meta.ColumnTypes = {"string"};
  meta.AzurePortalLink = "https://portal/#a&b";
  base::JsonWriter full;
  meta.WriteJSON(full);
  EXPECT_EQ(full.str(), R"({"azureColumnTypes":["string"],"azurePortalLink":"https://portal/#a\u0026b"})");
}

}  // namespace
}  // namespace kv::azmon::loganalytics
