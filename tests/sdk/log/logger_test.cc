/*
 * Checks the JSON lines that the logger writes, either through a Logger whose sink keeps them in
 * memory or by calling FormatLine directly. The sink is shared between test and logger, so its
 * lines can be counted and read once a log call returns.
 */
#include "sdk/log/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace kv::sdk::log {
namespace {

class MemorySink : public Sink {
 public:
  void WriteLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(Logger, LineFormat) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink);
  l.With({"logger", "tsdb.azuremonitor"}).Info("Plugin Request Completed", {"status", "ok", "n", 3, "err", Error::New("boom")});
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"re(\{"@level":"info","@message":"Plugin Request Completed","@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)","err":"boom","logger":"tsdb.azuremonitor","n":3,"status":"ok"\})re")))
      << line;
}

TEST(Logger, OddPairsAndUnserializableValues) {
  const auto now = std::chrono::system_clock::now();
  const std::string odd = FormatLine(Level::kWarn, "m", {}, {"a", 1, "dangling"}, now);
  EXPECT_NE(odd.find(R"("EXTRA_VALUE_AT_END":"dangling")"), std::string::npos) << odd;
  EXPECT_NE(odd.find(R"("a":1)"), std::string::npos);
  // NaN has no JSON form. One such value costs the line its other pairs too: the attribute k,
  // which is fine by itself, gives way to the @warn entry.
  const std::string bad = FormatLine(Level::kError, "m", {"k", "v"}, {"x", std::nan("")}, now);
  EXPECT_NE(bad.find(R"("@warn":"logging contained values that don't serialize to json")"), std::string::npos);
  EXPECT_EQ(bad.find(R"("k")"), std::string::npos) << bad;
}

TEST(Logger, LaterPairsReplaceEarlierOnesInKeyOrder) {
  const auto now = std::chrono::system_clock::now();
  // The second list overrides the first, so a becomes "pair" and b becomes 2, and a pair named
  // @message even replaces the text "m". Keys come out sorted: c is passed before a and b but
  // printed after them.
  const std::string line =
      FormatLine(Level::kInfo, "m", {"b", 1, "a", "attr"}, {"c", true, "a", "pair", "b", 2, "@message", "n"}, now);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"re(\{"@level":"info","@message":"n","@timestamp":"[^"]+","a":"pair","b":2,"c":true\})re")))
      << line;
}

TEST(Logger, TraceIsBelowTheDefaultLevel) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink);
  l.Trace("hidden");
  l.Debug("shown");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("shown"), std::string::npos);
}

}  // namespace
}  // namespace kv::sdk::log
