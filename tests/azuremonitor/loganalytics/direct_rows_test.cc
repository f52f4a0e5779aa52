// The direct row reader against the general one: every answer gives the same
// frame (compared as its Arrow file) or the same fault with both.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "azuremonitor/loganalytics/direct_rows.h"
#include "azuremonitor/loganalytics/response.h"
#include "azuremonitor/loganalytics/response_table.h"
#include "azuremonitor/loganalytics/table_reader.h"
#include "sdk/data/arrow_writer.h"

namespace kv::azmon::loganalytics {
namespace {

FramePlan plan(std::string_view format, bool limit_disabled) {
  return FramePlan{.queryType = "Azure Log Analytics", .resultFormat = std::string(format),
                   .logLimitDisabled = limit_disabled};
}

// The frame's Arrow file, or "fault: <message>". `as_read` reads the answer
// with the plan of the conversion, which converts the rows on the way.
std::string outcome(const std::string& body, RowReading reading, std::string_view format, bool limit_disabled,
                    bool as_read = false) {
  const FramePlan p = plan(format, limit_disabled);
  auto response = DecodeLogAnalyticsResponse(body, as_read ? &p : nullptr);
  if (!response) return "decode fault: " + response.error().Message();
  auto table = GetPrimaryResultTable(*response);
  if (!table) return "fault: " + table.error().Message();
  auto frame = ResponseTableToFrame(**table, "A", "q", "Azure Log Analytics", format, limit_disabled, reading);
  if (!frame) return "fault: " + frame.error().Message();
  if (!*frame) return "no frame";
  auto blob = sdk::data::MarshalArrow(**frame);
  if (!blob) return "arrow fault: " + blob.error().Message();
  return *blob;
}

// The direct reader, the rows converted as read and the general reader
// agree; returns the outcome for further checks.
std::string expectSame(const std::string& body, std::string_view format = "table", bool limit_disabled = false) {
  const std::string general = outcome(body, RowReading::kGeneral, format, limit_disabled);
  const std::pair<const char*, std::string> others[] = {
      {"direct", outcome(body, RowReading::kDirect, format, limit_disabled)},
      {"as read", outcome(body, RowReading::kDirect, format, limit_disabled, true)},
  };
  for (const auto& [name, got] : others) {
    if (got == general) continue;
    // Arrow files differ somewhere in their bytes; faults by their text.
    size_t at = 0;
    while (at < got.size() && at < general.size() && got[at] == general[at]) ++at;
    ADD_FAILURE() << "the " << name << " reader disagrees with the general one at byte " << at << " ("
                  << got.size() << " and " << general.size() << " bytes)\n " << name << ": " << got.substr(0, 200)
                  << "\n general: " << general.substr(0, 200) << "\n answer:  " << body.substr(0, 400);
  }
  return general;
}

// Whether reading the answer with the plan of its conversion converted the
// rows of its primary table on the way.
bool convertedAsRead(const std::string& body, std::string_view format = "table", bool limit_disabled = false) {
  const FramePlan p = plan(format, limit_disabled);
  auto response = DecodeLogAnalyticsResponse(body, &p);
  if (!response) return false;
  auto table = GetPrimaryResultTable(*response);
  if (!table) return false;
  const AzureResponseTable& t = **table;
  const bool capped = format == "logs" && !limit_disabled && t.Rows.size() > kLogAnalyticsRowLimit;
  return t.Rows.TakeConverted(p, t.Columns, capped ? kLogAnalyticsRowLimit : t.Rows.size()) != nullptr;
}

bool isFault(const std::string& outcome) { return outcome.find("fault: ") != std::string::npos; }

std::string answer(const std::string& columns, const std::string& rows) {
  return R"({"tables":[{"name":"PrimaryResult","columns":[)" + columns + R"(],"rows":[)" + rows + "]}]}";
}

std::string column(std::string_view name, std::string_view type) {
  return R"({"name":")" + std::string(name) + R"(","type":")" + std::string(type) + R"("})";
}

const std::string kAllColumns = column("t", "datetime") + "," + column("s", "string") + "," + column("g", "guid") +
                                "," + column("span", "timespan") + "," + column("d", "dynamic") + "," +
                                column("i", "int") + "," + column("l", "long") + "," + column("r", "real") + "," +
                                column("dec", "decimal") + "," + column("b", "bool");

// Whether the direct reader takes the rows of the answer itself.
bool takenDirectly(const std::string& body) {
  auto response = DecodeLogAnalyticsResponse(body);
  if (!response) return false;
  const AzureResponseTable& table = response->Tables.at(0);
  std::vector<CellKind> kinds;
  std::vector<std::shared_ptr<sdk::data::Field>> owned;
  std::vector<sdk::data::Field*> fields;
  for (const auto& c : table.Columns) {
    auto kind = cellKind(c.Type);
    if (!kind) return false;
    kinds.push_back(*kind);
    owned.push_back(sdk::data::NewFieldFromFieldType(fieldType(*kind), 0));
    fields.push_back(owned.back().get());
  }
  return DirectRowsReader::Takes(kinds) && DirectRowsReader(table.Rows, kinds, fields).Run(table.Rows.size());
}

// Answers that convert: every column type, nulls, escapes, blanks, edge times
// and numbers.
TEST(DirectRows, ConvertingAnswersGiveTheSameFrame) {
  struct Case {
    std::string name;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"plain",
       R"(["2024-05-01T10:00:00.1234567Z","web-01","74be27de-1e4e-49d9-b579-fe0b331d3642","00:00:01.5000000",)"
       R"("{\"status\":200,\"path\":\"/api\"}",7,9007199254740993,12.5,"12.25",true])"},
      {"nulls", "[null,null,null,null,null,null,null,null,null,null]"},
      {"blanks everywhere",
       " \n[ \"2024-05-01T10:00:00Z\" ,\t\"a\" , \"b\",\"c\" ,\"d\",\r\n1 , 2 ,3.5, 4 ,false ]\n , "
       "[null , null,null,null,null,null,null,null,null ,null ] \t"},
      {"escapes",
       R"(["2024-05-01T10:00:00Z","a\"b\\c\/d\b\f\n\r\t","\u00e9\ud83d\ude00","lone \ud800 x","\udc00\u0000",)"
       R"(0,0,0,"0",false])"},
      {"escaped time and numbers in text",
       R"(["2024\u002d05-01T10:00:00Z","","","","",-0,-0,-0.0,"-0",false])"},
      {"edge times",
       R"(["2024-02-29T23:59:59.999999999Z","","","","",1,1,1,"1",true],)"
       R"(["2024-02-29T23:59:59.9999999999Z","","","","",1,1,1,"1",true],)"
       R"(["2024-03-01T01:00:00+01:00","","","","",1,1,1,"1",true],)"
       R"(["2024-03-01T00:00:00-00:30","","","","",1,1,1,"1",true],)"
       R"(["9999-12-31T23:59:59Z","","","","",1,1,1,"1",true],)"
       R"(["1601-01-01T00:00:00Z","","","","",1,1,1,"1",true],)"
       R"(["2024-03-01T00:00:00.5Z","","","","",1,1,1,"1",true])"},
      {"edge numbers",
       R"([null,"","","","",2147483647,9223372036854775807,1e-400,"1e308",true],)"
       R"([null,"","","","",-2147483648,-9223372036854775808,-1.5E+3,"-Inf",false],)"
       R"([null,"","","","",0,0,"NaN","0x1p-2",false],)"
       R"([null,"","","","",0,0,"Infinity","infinity",false],)"
       R"([null,"","","","",0,0,"-Infinity",1e5,false])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = answer(kAllColumns, c.rows);
    const std::string got = expectSame(body);
    EXPECT_FALSE(got.starts_with("fault")) << got;
    EXPECT_TRUE(takenDirectly(body));
    EXPECT_TRUE(convertedAsRead(body));
  }
}

// Answers that fail: both readers give the same fault, whichever cell or
// place it is in.
TEST(DirectRows, FaultsAreTheGeneralReadersFaults) {
  const std::string ok = R"("2024-05-01T10:00:00Z","s","g","t","d",1,2,3.5,"4",true)";
  // Each cell in turn replaced by a bad value for its column.
  const std::vector<std::vector<std::string>> bad_cells = {
      {"5", "\"2024-05-01\"", "\"2024-13-01T00:00:00Z\"", "\"2024-05-01T10:00:00\"", "\"\\x\"", "{}"},
      {"5", "true", "[\"a\"]", "{\"a\":1}", "\"a\\qb\""},
      {"1.5", "false"},
      {"[]", "0"},
      {"{\"x\":[1,2]}", "-1"},
      {"2147483648", "1.5", "1e3", "\"5\"", "01", "-", "1.", "+1", "true", "nul"},
      {"9223372036854775808", "\"5\"", "1e2", "2.0"},
      {"\"abc\"", "\"nan\"", "1e999", "true", "[1,\"x\"]", "{\"b\":1}", "\"\\u0041\""},
      {"\"12,5\"", "true", "\"\"", "[1]", "1e999"},
      {"\"true\"", "1", "tru", "falsey", "nullx"},
  };
  for (size_t col = 0; col < bad_cells.size(); ++col) {
    for (const std::string& bad : bad_cells[col]) {
      std::vector<std::string> cells;
      std::string rest = ok;
      // Split the good row into its ten cells (none holds a comma).
      for (size_t at; (at = rest.find(',')) != std::string::npos; rest.erase(0, at + 1)) {
        cells.push_back(rest.substr(0, at));
      }
      cells.push_back(rest);
      cells[col] = bad;
      std::string row;
      for (const auto& c : cells) row += (row.empty() ? "" : ",") + c;
      SCOPED_TRACE(row);
      expectSame(answer(kAllColumns, "[" + ok + "],[" + row + "]"));
    }
  }
  // Faults of the row's shape.
  for (const std::string& rows : std::vector<std::string>{
           "[" + ok + "],[1]",
           "[" + ok + ",1]",
           "[" + ok + "],[]",
           "[" + ok + "] [" + ok + "]",
           "[" + ok + "],,[" + ok + "]",
           R"(["2024-05-01T10:00:00Z" "s","g","t","d",1,2,3.5,"4",true])",
           "[\"2024-05-01T10:00:00Z\",\"a\tb\",\"g\",\"t\",\"d\",1,2,3.5,\"4\",true]",
           "[\"2024-05-01T10:00:00Z\",\"\xff\xfe\",\"g\",\"t\",\"d\",1,2,3.5,\"4\",true]",
           "[\"2024-05-01T10:00:00Z\",\"\xc3\",\"g\",\"t\",\"d\",1,2,3.5,\"4\",true]",
           "[\"2024-05-01T10:00:00Z\",\"s\",\"g\",\"t\",\"d\",1,2,3.5,\"4\",true\x01]",
           // An empty time before any other: no time read yet to stand for it.
           R"(["","s","g","t","d",1,2,3.5,"4",true])",
       }) {
    SCOPED_TRACE(rows);
    EXPECT_TRUE(isFault(expectSame(answer(kAllColumns, rows))));
  }
}

// Escaped texts of every length up to a few blocks, the last of them ending
// right before the end of the body, where the reader reads byte by byte.
TEST(DirectRows, EscapedTextsOfEveryLength) {
  for (size_t n = 0; n < 40; ++n) {
    std::string plain;
    for (size_t i = 0; i < n; ++i) plain += static_cast<char>('a' + i % 26);
    for (const std::string& text : {"\\\"" + plain, plain + "\\n", plain + "\\\\" + plain, "\\t" + plain + "\\/x",
                                    plain + "\\u00e9" + plain, plain + "\\q", plain + "\\"}) {
      SCOPED_TRACE(text);
      const std::string body = answer(column("s", "string"), "[\"x\"],[\"" + text + "\"]");
      const std::string got = expectSame(body);
      if (text.find("\\q") == std::string::npos && text.back() != '\\') {
        EXPECT_FALSE(isFault(got)) << got;
        EXPECT_TRUE(takenDirectly(body));
      }
    }
  }
}

// Columns the direct reader leaves to the general one, and a table without
// columns.
TEST(DirectRows, ColumnsItDoesNotTakeAndEmptyRows) {
  expectSame(answer(column("o", "object") + "," + column("s", "string"), R"([{"b":1,"a":[2]},"x"],[null,null])"));
  expectSame(answer("", "[],[]"));
  expectSame(answer("", "[],[1]"));
  expectSame(answer(column("s", "string"), ""));
}

// The rows are converted as they are read only where the primary table, its
// columns and its rows are known by then and stay so; every other answer
// waits for the conversion and gives what it always gives.
TEST(DirectRows, RowsConvertedAsReadOnlyWhenTheTableIsKnown) {
  const std::string cols = R"("columns":[)" + column("s", "string") + "," + column("l", "long") + "]";
  const std::string other_cols = R"("columns":[)" + column("s", "string") + "," + column("l", "real") + "]";
  const std::string rows = R"("rows":[["a",1],["b",2]])";
  const std::string named = R"("name":"PrimaryResult")";
  auto tables = [](const std::string& members) { return R"({"tables":[{)" + members + "}]}"; };
  struct Case {
    std::string name;
    std::string body;
    bool as_read;
  };
  const std::vector<Case> cases = {
      {"name, columns, rows", tables(named + "," + cols + "," + rows), true},
      {"columns, name, rows", tables(cols + "," + named + "," + rows), true},
      {"columns after the rows", tables(named + "," + rows + "," + cols), false},
      {"name after the rows", tables(cols + "," + rows + "," + named), false},
      {"other columns after the rows", tables(named + "," + cols + "," + rows + "," + other_cols), false},
      {"rows twice", tables(named + "," + cols + "," + rows + R"(,"rows":[["c",3]])"), false},
      {"rows, then a bad member", tables(named + "," + cols + "," + rows + R"(,"x":[1,)"), false},
      {"another table first",
       R"({"tables":[{"name":"Other",)" + cols + "," + rows + "},{" + named + "," + cols + "," + rows + "}]}", true},
      {"another table after",
       R"({"tables":[{)" + named + "," + cols + "," + rows + R"(},{"name":"Other",)" + cols + "," + rows + "}]}",
       true},
      {"a trailing fault after the tables", R"({"tables":[{)" + named + "," + cols + "," + rows + "}]} x", false},
      {"the error member after the rows",
       R"({"tables":[{)" + named + "," + cols + "," + rows + R"(}],"error":{"message":"partial","details":[]}})",
       true},
      {"a row longer than is read at once",
       tables(named + "," + cols + R"(,"rows":[["a",1],[")" + std::string(TableReader::kRowBytes, 'x') + R"(",2]])"),
       false},
      {"blanks around the rows", tables(named + "," + cols + R"(,"rows": [ ["a",1] ,
 ["b",2] ] )"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string_view format : {"table", "logs", "time_series"}) expectSame(c.body, format);
    EXPECT_EQ(convertedAsRead(c.body), c.as_read);
  }

  // Converted under another plan (here one where the tags are texts, not
  // trace tags), or a second time, the rows are read again.
  const std::string body = tables(named + R"(,"columns":[)" + column("tags", "dynamic") + R"(],"rows":[["[]"]])");
  const FramePlan table_plan = plan("table", false);
  auto response = DecodeLogAnalyticsResponse(body, &table_plan);
  ASSERT_TRUE(response) << response.error().Message();
  const AzureResponseTable& t = response->Tables.at(0);
  auto arrow = [&](std::string_view type, std::string_view format, RowReading reading) {
    auto frame = ResponseTableToFrame(t, "A", "q", type, format, false, reading);
    if (!frame) return "fault: " + frame.error().Message();
    auto blob = sdk::data::MarshalArrow(**frame);
    return blob ? *blob : "arrow fault";
  };
  const std::string trace = arrow("Azure Traces", "trace", RowReading::kGeneral);
  EXPECT_EQ(arrow("Azure Traces", "trace", RowReading::kDirect), trace);
  EXPECT_NE(arrow("Azure Log Analytics", "table", RowReading::kGeneral), trace);
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(arrow("Azure Log Analytics", "table", RowReading::kDirect),
              arrow("Azure Log Analytics", "table", RowReading::kGeneral));
  }
}

// A small deterministic generator of cells, good and bad, for tables larger
// than one chunk of rows.
class Cells {
 public:
  explicit Cells(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <size_t N>
  std::string pick(const char* const (&options)[N]) {
    return options[below(N)];
  }

  // A cell of column `col` of kAllColumns; one in `bad_one_in` is a value of
  // another kind (0: never).
  std::string cell(size_t col, size_t bad_one_in) {
    static const char* const kAny[] = {"null", "1", "-2.5e3", "\"x\"", "true", "[1]", "{}", "\"\""};
    if (bad_one_in && below(bad_one_in) == 0) return pick(kAny);
    if (below(23) == 0) return "null";
    switch (col) {
      case 0: {
        static const char* const kTimes[] = {"\"2024-05-01T10:00:00Z\"", "\"2024-05-01T10:00:00.5Z\"",
                                             "\"2024-05-01T23:59:59.123456789Z\"", "\"2024-05-02T00:00:00+02:00\"",
                                             "\"2023-12-31T23:59:59.9999999Z\""};
        return pick(kTimes);
      }
      case 1:
      case 2:
      case 3: {
        std::string s = "\"";
        const size_t n = below(40);
        for (size_t i = 0; i < n; ++i) {
          const size_t k = below(60);
          if (k == 0) {
            s += "\\\"";
          } else if (k == 1) {
            s += "\\u00e9";
          } else if (k == 2) {
            s += "\\n";
          } else if (k == 3) {
            s += "\xc3\xa9";
          } else {
            s += static_cast<char>('a' + k % 26);
          }
        }
        return s + "\"";
      }
      case 4: return R"("{\"status\":)" + std::to_string(below(600)) + R"(,\"path\":\"/a/b\"}")";
      case 5: return std::to_string(static_cast<int32_t>(next()));
      case 6: return std::to_string(static_cast<int64_t>(next()));
      case 7: {
        static const char* const kReals[] = {"0.5", "-12.25", "1e10", "3", "\"NaN\"", "1.7976931348623157e308"};
        return pick(kReals);
      }
      case 8: {
        static const char* const kDecimals[] = {"\"0.5\"", "7", "\"-1e3\"", "2.5"};
        return pick(kDecimals);
      }
      default: return below(2) ? "true" : "false";
    }
  }

  std::string rows(size_t count, size_t bad_one_in) {
    std::string out;
    for (size_t r = 0; r < count; ++r) {
      if (r) out += below(50) == 0 ? " ,\n" : ",";
      out += '[';
      for (size_t c = 0; c < 10; ++c) {
        if (c) out += below(40) == 0 ? " , " : ",";
        out += cell(c, bad_one_in);
      }
      out += ']';
    }
    return out;
  }

 private:
  uint64_t state_;
};

TEST(DirectRows, GeneratedTablesOverManyChunks) {
  // About three chunks of rows each: the text columns are sized from the
  // first chunk and must still hold what the later ones bring.
  const size_t rows = 3 * TableReader::kChunkBytes / 120;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    Cells cells(seed);
    const std::string body = answer(kAllColumns, cells.rows(rows, 0));
    EXPECT_FALSE(isFault(expectSame(body)));
    EXPECT_TRUE(takenDirectly(body));
    EXPECT_TRUE(convertedAsRead(body));
    // The same with one bad cell somewhere in the rows.
    Cells faulty(seed);
    expectSame(answer(kAllColumns, faulty.rows(rows / 4, rows)));
  }
}

// Numbers of every shape the direct reader computes itself or hands on:
// short and long mantissas, fractions, exponents near the exact range.
TEST(DirectRows, NumbersReadAsTheGeneralReaderReadsThem) {
  Cells random(99);
  std::string rows;
  for (int i = 0; i < 20000; ++i) {
    std::string n = random.below(4) == 0 ? "-" : "";
    const size_t int_digits = random.below(21);
    n += int_digits == 0 ? "0" : std::to_string(1 + random.below(9));
    for (size_t d = 1; d < int_digits; ++d) n += static_cast<char>('0' + random.below(10));
    std::string real = n;
    if (random.below(2)) {
      real += '.';
      const size_t fraction = 1 + random.below(20);
      for (size_t d = 0; d < fraction; ++d) real += static_cast<char>('0' + random.below(10));
    }
    if (random.below(3) == 0) {
      real += random.below(2) ? "e" : "E-";
      real += std::to_string(random.below(30));
    }
    rows += (i ? "," : "") + ("[" + n + "," + n + "," + real + "," + real + "]");
  }
  const std::string columns =
      column("i", "int") + "," + column("l", "long") + "," + column("r", "real") + "," + column("d", "decimal");
  // Some integers are out of range: both fail alike on the first of them.
  expectSame(answer(columns, rows));
  const std::string no_ints = column("l", "real") + "," + column("i", "real") + "," + column("r", "real") + "," +
                              column("d", "decimal");
  const std::string got = expectSame(answer(no_ints, rows));
  EXPECT_FALSE(isFault(got));
  EXPECT_TRUE(takenDirectly(answer(no_ints, rows)));
}

// The cap of log results: rows past it are not converted by either reader,
// yet a control character in the text of a row past the cap fails both.
TEST(DirectRows, RowCapOfLogResults) {
  const std::string row = R"(["2024-05-01T10:00:00Z","s","g","t","d",1,2,3.5,"4",true])";
  std::string rows;
  for (size_t i = 0; i < kLogAnalyticsRowLimit + 1; ++i) rows += (i ? "," : "") + row;
  for (const bool disabled : {false, true}) {
    EXPECT_FALSE(isFault(expectSame(answer(kAllColumns, rows), "logs", disabled)));
    EXPECT_TRUE(convertedAsRead(answer(kAllColumns, rows), "logs", disabled));
    EXPECT_TRUE(convertedAsRead(answer(kAllColumns, rows + ",[1, 2]"), "logs", false));
    // Past the cap, a text that is not UTF-8 in the chunk of the last
    // converted row fails the general reader; in a later chunk it does not.
    expectSame(answer(kAllColumns, rows + ",[\"\xff\"]"), "logs", disabled);
    std::string later = rows;
    while (later.size() < 2 * (kLogAnalyticsRowLimit + 1) * row.size()) later += "," + row;
    expectSame(answer(kAllColumns, later + ",[\"\xff\"]"), "logs", disabled);
    // Read for a table result, the rows are all converted: a logs result of
    // them is still cut at the cap.
    const FramePlan table_plan = plan("table", false);
    auto response = DecodeLogAnalyticsResponse(answer(kAllColumns, rows), &table_plan);
    ASSERT_TRUE(response);
    auto logs = ResponseTableToFrame(response->Tables.at(0), "A", "q", "Azure Log Analytics", "logs", disabled);
    ASSERT_TRUE(logs && *logs);
    EXPECT_EQ((*logs)->Rows(), disabled ? kLogAnalyticsRowLimit + 1 : kLogAnalyticsRowLimit);
    EXPECT_EQ(isFault(expectSame(answer(kAllColumns, rows + ",[1, 2]"), "logs", disabled)), disabled);
    expectSame(answer(kAllColumns, rows + ",[\"a\tb\"]"), "logs", disabled);
    expectSame(answer(kAllColumns, rows + ",[\"a\",\n\"b\"]"), "logs", disabled);
  }
}

}  // namespace
}  // namespace kv::azmon::loganalytics
