/*
 * Pins the text RenderJSONFrame produces from a frame's JSON: a summary line, facts about the
 * frame and its fields, then a table padded to its widest cells. One test builds the frame through
 * the SDK and MarshalJSON, so encoder and renderer are checked together; the others hand over
 * literal JSON to reach metadata, a row limit and malformed input.
 */
#include "hostsim/frame_table.h"

#include <gtest/gtest.h>

#include <limits>

#include "sdk/data/field.h"
#include "sdk/data/frame.h"
#include "sdk/data/frame_json.h"

namespace hostsim {
namespace {

using namespace kv::sdk;

TEST(FrameTable, SpecialValuesAndSubMillisecondTimes) {
  // 1500 ns is less than a millisecond, so a time cut to milliseconds would lose the .0000015
  // expected below.
  const data::Time t0{std::chrono::nanoseconds(1704067200000000000LL + 1500)};  // 1.5µs after midnight
  auto frame = data::NewFrame(
      "special", data::NewField("at", std::nullopt, std::vector<data::Time>{t0, t0 + std::chrono::seconds(1)}),
      data::NewField("v", data::Labels({{"a", "1"}, {"b", "x y"}}),
                     std::vector<double>{std::numeric_limits<double>::quiet_NaN(),
                                         -std::numeric_limits<double>::infinity()}),
      data::NewField("s", std::nullopt, std::vector<std::optional<std::string>>{std::nullopt, "ok"}));
  // JSON has no literal for NaN or infinity, so these values and the null must still be told apart
  // after the round trip.
  auto json = data::MarshalJSON(*frame);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  auto table = RenderJSONFrame(*json);
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  EXPECT_EQ(*table,
            "frame \"special\", 3 fields, 2 rows\n"
            "| at                           | v {a=1, b=x y} | s    |\n"
            "|------------------------------|----------------|------|\n"
            "| 2024-01-01T00:00:00.0000015Z | NaN            | null |\n"
            "| 2024-01-01T00:00:01.0000015Z | -Inf           | ok   |\n")
      << *table;
}

TEST(FrameTable, FieldConfigFactsPrecedeTheTable) {
  auto table = RenderJSONFrame(
      R"({"schema":{"fields":[{"name":"Time","type":"time"},{"name":"cpu","type":"number","labels":{"vm":"a"},)"
      R"("config":{"displayNameFromDS":"a cpu","unit":"percent","links":[{"title":"View in Azure Portal"}]}}]},)"
      R"("data":{"values":[[0],[1.5]]}})");
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  // Ending the expected text with the start of the header row proves that the field line comes
  // directly before the table.
  EXPECT_NE(table->find("field cpu {vm=a}: displayNameFromDS \"a cpu\", unit \"percent\", link \"View in Azure "
                        "Portal\"\n| Time "),
            std::string::npos)
      << *table;
}

TEST(FrameTable, LongTablesAreCutWithARowCountAndLogsShowTheirLink) {
  std::string values;
  // Builds 0 to 24; with the limit of 3 passed below, 25 - 3 = 22 rows go into the closing line.
  for (int i = 0; i < 25; ++i) values += (i ? "," : "") + std::to_string(i);
  auto table = RenderJSONFrame(
      R"({"schema":{"fields":[{"name":"n","type":"number"}],"meta":{"preferredVisualisationType":"logs",)"
      R"("custom":{"azureColumnTypes":["long"],"azurePortalLink":"https://portal/#blade/x"}}},)"
      R"("data":{"values":[[)" + values + "]]}}",
      3);
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  EXPECT_EQ(*table,
            "frame, 1 fields, 25 rows\n"
            "preferred visualisation: logs\n"
            "Azure Portal link: https://portal/#blade/x\n"
            "| n |\n"
            "|---|\n"
            "| 0 |\n"
            "| 1 |\n"
            "| 2 |\n"
            "... 22 more rows (25 in all)\n");
}

TEST(FrameTable, RefusesWhatIsNotAFrame) {
  // In turn: no JSON, JSON that is no object, a schema without fields, and fields that are no
  // array.
  for (const char* text : {"not json", "[1,2]", R"({"schema":{}})", R"({"schema":{"fields":3}})"}) {
    EXPECT_FALSE(RenderJSONFrame(text).has_value()) << text;
  }
  // Odd member types are shown, not fatal.
  auto odd = RenderJSONFrame(R"({"schema":{"name":7,"fields":[{"name":"x","type":1}]},"data":{"values":[[1,"a"]]}})");
  ASSERT_TRUE(odd.has_value()) << odd.error().Message();
  EXPECT_NE(odd->find("| x |"), std::string::npos) << *odd;
}

}  // namespace
}  // namespace hostsim
