/*
 * Pins the exact JSON text that a Frame encodes to, down to key order, omitted keys and number
 * spelling. Entries of the JSONCase table feed one parameterized test: an entry builds a frame,
 * encode turns it into text, and the result is compared with the expected string. Separate tests
 * cover the empty frame, the choice of schema or data parts, and the errors returned for frames
 * that cannot be written.
 */
#include "sdk/data/frame_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kv::sdk::data {
namespace {

// Counts nanoseconds from the clock's epoch, so a negative ns is an instant before it.
Time At(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }
constexpr double kInf = std::numeric_limits<double>::infinity();

// On failure the EXPECT records the error message and the empty string is returned, so a failed
// Result is never dereferenced and the caller's comparison fails as well.
std::string encode(const Frame& f, FrameInclude include = FrameInclude::kAll) {
  auto r = FrameToJSON(f, include);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : "";
}

// A frame without fields still writes both parts with empty arrays, while the unset name, refId
// and meta leave no keys behind.
TEST(FrameJSON, EmptyFrame) {
  EXPECT_EQ(MarshalJSON(Frame()).value(), R"({"schema":{"fields":[]},"data":{"values":[]}})");
}

struct JSONCase {
  std::string name;
  // Building through a function moves construction into the running test, away from the
  // registration of the table.
  std::function<Frame()> build;
  std::string want;
};

void PrintTo(const JSONCase& c, std::ostream* os) { *os << c.name; }

class FrameJSONForms : public ::testing::TestWithParam<JSONCase> {};

TEST_P(FrameJSONForms, Encodes) { EXPECT_EQ(encode(GetParam().build()), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameJSONForms,
    ::testing::Values(
        JSONCase{"SpecialFloats",
                 [] {
                   // JSON has no NaN or infinity, so those cells become null and "entities" lists
                   // their rows per field: NaN at row 1 and Inf at row 2 in the first, NegInf at
                   // rows 0 and 2 in the second. The empty field name also drops its "name" key.
                   return Frame("", {NewField("", std::nullopt, {1.0, std::nan(""), kInf}),
                                     NewField("f", std::nullopt, {-kInf, 0.5, -kInf})});
                 },
                 R"({"schema":{"fields":[{"type":"number","typeInfo":{"frame":"float64"}},)"
                 R"({"name":"f","type":"number","typeInfo":{"frame":"float64"}}]},)"
                 R"("data":{"values":[[1,null,null],[null,0.5,null]],)"
                 R"("entities":[{"NaN":[1],"Inf":[2]},{"NegInf":[0,2]}]}})"},
        JSONCase{"TimesWithNanos",
                 [] {
                   // Time cells are milliseconds, with the remaining nanoseconds in "nanos". The
                   // first field has no remainder and gets null there instead of a list. In the
                   // second, 1001500000 ns splits into 1001 ms and 500000 ns, and the null row
                   // holds 0. Rounding goes toward the earlier instant, so -1 ns becomes -1 ms
                   // plus 999999 ns.
                   return Frame("t", {NewField("whole", std::nullopt, {At(1'000'000), At(2'000'000)}),
                                      NewField("fine", std::nullopt,
                                               std::vector<std::optional<Time>>{At(1'001'500'000), std::nullopt}),
                                      NewField("before", std::nullopt, {At(-1), At(0)})});
                 },
                 R"({"schema":{"name":"t","fields":[{"name":"whole","type":"time","typeInfo":{"frame":"time.Time"}},)"
                 R"({"name":"fine","type":"time","typeInfo":{"frame":"time.Time","nullable":true}},)"
                 R"({"name":"before","type":"time","typeInfo":{"frame":"time.Time"}}]},)"
                 R"("data":{"values":[[1,2],[1001,null],[-1,0]],"nanos":[null,[500000,0],[999999,0]]}})"},
        JSONCase{"TimesAtTheClockEnds",
                 [] {
                   // Whole milliseconds toward the earlier instant and the rest in
                   // "nanos", exact at both ends of the nanosecond clock.
                   return Frame("", {NewField("t", std::nullopt,
                                              {Time::min(), Time::max(), At(-9'223'372'036'854'001'000),
                                               At(-1'500'000), At(-500)})});
                 },
                 R"({"schema":{"fields":[{"name":"t","type":"time","typeInfo":{"frame":"time.Time"}}]},)"
                 R"("data":{"values":[[-9223372036855,9223372036854,-9223372036855,-2,-1]],)"
                 R"("nanos":[[224192,775807,999000,500000,999500]]}})"},
        JSONCase{"EveryKind",
                 [] {
                   auto cfg = std::make_shared<FieldConfig>();
                   cfg->Unit = "short";
                   auto big = NewField("big", Labels{{"b", "2"}, {"a", "1"}},
                                       {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()});
                   big->SetConfig(cfg);
                   // Labels{} writes an empty "labels" object while std::nullopt leaves the key
                   // out, so an empty set and an absent one stay distinct. The float32 cells are
                   // spelled for their own width (0.1, not the longer digits of the same value as
                   // a double), and a default RawJSON becomes null.
                   Frame f("every", {big,
                                     NewField("u", Labels{}, {std::numeric_limits<uint64_t>::max(), uint64_t{0}}),
                                     NewField("small", std::nullopt,
                                              std::vector<std::optional<int8_t>>{int8_t{-128}, std::nullopt}),
                                     NewField("f32", std::nullopt, {0.1f, 1e-7f}),
                                     NewField("s", std::nullopt,
                                              std::vector<std::optional<std::string>>{"ünï <code>", std::nullopt}),
                                     NewField("b", std::nullopt, std::vector<bool>{true, false}),
                                     NewField("j", std::nullopt, {RawJSON{R"({"k":[1,"x"]})"}, RawJSON{}}),
                                     NewField("e", std::nullopt, {EnumItemIndex{3}, EnumItemIndex{65535}})});
                   f.RefID = "A";
                   f.SetMeta(FrameMeta{.Type = "numeric-wide"});
                   return f;
                 },
                 R"({"schema":{"name":"every","refId":"A","meta":{"type":"numeric-wide","typeVersion":[0,0]},"fields":[)"
                 R"({"name":"big","type":"number","typeInfo":{"frame":"int64"},"labels":{"a":"1","b":"2"},"config":{"unit":"short"}},)"
                 R"({"name":"u","type":"number","typeInfo":{"frame":"uint64"},"labels":{}},)"
                 R"({"name":"small","type":"number","typeInfo":{"frame":"int8","nullable":true}},)"
                 R"({"name":"f32","type":"number","typeInfo":{"frame":"float32"}},)"
                 R"({"name":"s","type":"string","typeInfo":{"frame":"string","nullable":true}},)"
                 R"({"name":"b","type":"boolean","typeInfo":{"frame":"bool"}},)"
                 R"({"name":"j","type":"other","typeInfo":{"frame":"json.RawMessage"}},)"
                 R"({"name":"e","type":"enum","typeInfo":{"frame":"enum"}}]},)"
                 R"("data":{"values":[[-9223372036854775808,9223372036854775807],[18446744073709551615,0],)"
                 R"([-128,null],[0.1,1e-7],["ünï \u003ccode\u003e",null],[true,false],[{"k":[1,"x"]},null],[3,65535]]}})"}),
    [](const auto& info) { return info.param.name; });

TEST(FrameJSON, IncludeSelectsTheParts) {
  Frame f("n", {NewField("v", std::nullopt, std::vector<std::optional<double>>{1.5})});
  EXPECT_EQ(encode(f, FrameInclude::kDataOnly), R"({"data":{"values":[[1.5]]}})");
  EXPECT_EQ(encode(f, FrameInclude::kSchemaOnly),
            R"({"schema":{"name":"n","fields":[{"name":"v","type":"number","typeInfo":{"frame":"float64","nullable":true}}]}})");
  EXPECT_EQ(encode(f, FrameInclude::kAll),
            R"({"schema":{"name":"n","fields":[{"name":"v","type":"number","typeInfo":{"frame":"float64","nullable":true}}]},)"
            R"("data":{"values":[[1.5]]}})");
}

TEST(FrameJSON, FailuresGiveNoOutput) {
  // The fields have 1 and 2 rows, so the data part cannot be written; the error names both fields
  // and their lengths.
  Frame uneven("x", {NewField("a", std::nullopt, {1.0}), NewField("b", std::nullopt, {1.0, 2.0})});
  EXPECT_EQ(MarshalJSON(uneven).error().Message(),
            "frame has different field lengths, field 0 is len 1 but field 1 is len 2");
  // The schema part alone does not need equal lengths.
  EXPECT_TRUE(FrameToJSON(uneven, FrameInclude::kSchemaOnly));

  // The document stops after the colon. Copying it through would break the surrounding JSON, so
  // encoding fails and the error locates the cell by field name and row.
  Frame broken("x", {NewField("doc", std::nullopt, {RawJSON{"{\"a\":"}})});
  EXPECT_EQ(MarshalJSON(broken).error().Message(), "invalid JSON document in field \"doc\" at row 0");
}

}  // namespace
}  // namespace kv::sdk::data
