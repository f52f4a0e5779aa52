#include "sdk/log/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <random>
#include <regex>

#include "base/format.h"
#include "base/json_writer.h"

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

// A sink that logs while it writes a line (a sink that reports its own
// trouble, say) must not see the first line overwritten by the second.
TEST(Logger, ALineLoggedWhileTheSinkWritesKeepsBoth) {
  class EchoingSink : public Sink {
   public:
    void WriteLine(std::string_view line) override {
      if (inner) inner->Info("from the sink", {"k", std::string(300, 'x')});
      lines.emplace_back(line);
    }
    const Logger* inner = nullptr;
    std::vector<std::string> lines;
  };
  auto sink = std::make_shared<EchoingSink>();
  auto plain = std::make_shared<MemorySink>();
  Logger outer(sink);
  Logger inner(plain);
  sink->inner = &inner;
  outer.Info("outer line", {"n", 1});
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find(R"("@message":"outer line")"), std::string::npos) << sink->lines[0];
  EXPECT_NE(sink->lines[0].find(R"("n":1)"), std::string::npos) << sink->lines[0];
  ASSERT_EQ(plain->lines.size(), 1u);
  EXPECT_NE(plain->lines[0].find("from the sink"), std::string::npos);
}

TEST(Logger, TraceIsBelowTheDefaultLevel) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink);
  l.Trace("hidden");
  l.Debug("shown");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("shown"), std::string::npos);
}

// A generated pair list with each entry's JSON form worked out on its own
// (nullopt: none), so that the reference below shares no writing path with
// the logger but the general string escaper.
struct GeneratedPairs {
  Pairs values;
  std::vector<std::optional<std::string>> json;
};

std::string encoded(std::string_view text) {
  std::string out;
  base::AppendJSONString(out, text);
  return out;
}

// The line as the rules state it, written the plain way: every member with
// its key as text and its encoded value, sorted stably by key, the last of
// equal keys kept.
std::string plainLine(Level level, std::string_view message, const std::string& timestamp,
                      const GeneratedPairs& attrs, const GeneratedPairs& pairs) {
  std::vector<std::pair<std::string, std::string>> members;
  members.emplace_back("@level", encoded(LevelText(level)));
  members.emplace_back("@message", encoded(message));
  members.emplace_back("@timestamp", encoded(timestamp));
  bool ok = true;
  for (const GeneratedPairs* list : {&attrs, &pairs}) {
    for (size_t i = 0; i < list->values.size(); i += 2) {
      const bool paired = i + 1 < list->values.size();
      const auto& value = list->json[paired ? i + 1 : i];
      ok = ok && value.has_value();
      members.emplace_back(paired ? list->values[i].Text() : "EXTRA_VALUE_AT_END", value.value_or(""));
    }
  }
  if (!ok) {
    members.resize(3);
    members.emplace_back("@warn", encoded("logging contained values that don't serialize to json"));
  }
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string line = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (line.size() > 1) line += ",";
    line += encoded(members[i].first) + ":" + members[i].second;
  }
  return line + "}";
}

std::string plainTimestamp(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  out += ".";
  base::AppendZeroPadded(out, std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count(), 6);
  if (tm.tm_gmtoff == 0) return out + "Z";
  const long a = std::abs(tm.tm_gmtoff);
  out += tm.tm_gmtoff < 0 ? "-" : "+";
  base::AppendZeroPadded(out, a / 3600, 2);
  out += ":";
  base::AppendZeroPadded(out, (a % 3600) / 60, 2);
  return out;
}

// Generated pairs: short keys from a small alphabet (so that keys repeat and
// sort around the fixed "@" members), keys that are not text, odd counts,
// values of every kind including ones without a JSON form, and texts on both
// sides of what is written without the escaper: plain names, names at and
// past the short length, and texts with bytes that need escaping.
TEST(Logger, LinesOfGeneratedPairsReadAsThePlainFormatWritesThem) {
  std::mt19937 rng(25);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> keys = {
      "a", "b", "A", "@message", "@level", "@m", "0", "~", "\xc3\xa9", "k\"q", "", "ab", "request_id",
      std::string(32, 'k'), std::string(33, 'k'), "a b", "x<y", "t\x01", "\x7f", "[1]{2}",
      // Keys alike in their first eight bytes, and ones with a zero byte.
      "request_idx", "request_", std::string("a\0", 2), std::string("a\0b", 3)};
  const std::vector<std::string> texts = {"ok",
                                          "tsdb.azuremonitor",
                                          "/subscriptions/x/providers",
                                          "2.5s",
                                          std::string(32, 'v'),
                                          std::string(33, 'v') + "&",
                                          "<tag> & \"q\"\n",
                                          "back\\slash",
                                          "tab\there",
                                          "\xe2\x80\xa8 line sep",
                                          "'quoted' (x) [y] {z} %#!?*~$|^`",
                                          ""};
  auto value = [&](Pairs& values, std::vector<std::optional<std::string>>& json) {
    auto add = [&](Value v, std::optional<std::string> j) {
      values.push_back(std::move(v));
      json.push_back(std::move(j));
    };
    switch (pick(11)) {
      case 0: return add(nullptr, "null");
      case 1: {
        const bool b = pick(2) == 0;
        return add(b, b ? "true" : "false");
      }
      case 2: {
        const long long n = static_cast<long long>(rng()) - (1LL << 31);
        return add(n, std::to_string(n));
      }
      case 3: {
        const unsigned long long n = pick(4) == 0 ? ~0ULL : static_cast<unsigned long long>(rng()) << 20;
        return add(n, std::to_string(n));
      }
      case 4: {
        if (pick(25) == 0) return add(pick(2) == 0 ? std::nan("") : HUGE_VAL, std::nullopt);
        const double d = 0.25 * static_cast<double>(pick(1000));
        return add(d, base::FormatJSONFloat(d));
      }
      case 5: {
        const std::string t = texts[pick(texts.size())] + (pick(2) == 0 ? keys[pick(keys.size())] : "");
        // A text held by others too writes as its own copy would.
        return add(pick(2) == 0 ? Value(t) : Value::SharedText(std::make_shared<const std::string>(t)), encoded(t));
      }
      case 6: {
        const std::string t = "failed: " + keys[pick(keys.size())];
        return add(Error::New(t), encoded(t));
      }
      case 7: return add(Error(), "null");
      case 8: {
        const auto d = std::chrono::microseconds(pick(5000000));
        return add(Value::Duration(d), encoded(base::FormatDuration(d)));
      }
      case 9: {
        const int n = static_cast<int>(pick(3)) - 1;
        return add(n, std::to_string(n));
      }
      default: return add(Value::RawJSON("[1,2]"), "[1,2]");
    }
  };
  auto list = [&] {
    GeneratedPairs out;
    const size_t n = pick(12);
    for (size_t i = 0; i < n; ++i) {
      if (i % 2 == 0 && pick(8) == 0) {
        const int k = static_cast<int>(pick(3));  // a key that is not text
        out.values.push_back(k);
        out.json.push_back(std::to_string(k));
      } else if (i % 2 == 0) {
        const std::string& k = keys[pick(keys.size())];
        out.values.push_back(pick(4) == 0 ? Value::SharedText(std::make_shared<const std::string>(k)) : Value(k));
        out.json.push_back(encoded(k));
      } else {
        value(out.values, out.json);
      }
    }
    return out;
  };
  const auto now = std::chrono::system_clock::now();
  // Every byte, alone and within a name, as key, value and message.
  for (int b = 0; b < 256; ++b) {
    const std::string alone(1, static_cast<char>(b)), within = "id" + alone + "x";
    GeneratedPairs one;
    one.values = {alone, within, within, alone};
    one.json = {encoded(alone), encoded(within), encoded(within), encoded(alone)};
    const std::string line = FormatLine(Level::kInfo, within, {}, one.values, now);
    ASSERT_EQ(line, plainLine(Level::kInfo, within, plainTimestamp(now), {}, one)) << b;
  }
  const std::vector<std::string> messages = {"Plugin Request Completed", "m\"", std::string(40, 'm'), "a<b", ""};
  for (int round = 0; round < 800; ++round) {
    const GeneratedPairs attrs = list();
    const GeneratedPairs pairs = list();
    const auto level = static_cast<Level>(pick(5));
    const std::string message = messages[pick(messages.size())] + (pick(2) == 0 ? std::to_string(round) : "");
    const std::string line = FormatLine(level, message, attrs.values, pairs.values, now);
    ASSERT_EQ(line, plainLine(level, message, plainTimestamp(now), attrs, pairs)) << round;
  }
}

// The calendar text is kept per second: instants in the same second, in the
// next one and across a change of the zone's offset still read right.
TEST(Logger, TimestampsAcrossSecondsAndAZoneChange) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  using std::chrono::seconds, std::chrono::microseconds;
  // 2024-03-10 07:00:00 UTC: clocks go from 02:00 EST to 03:00 EDT.
  const std::chrono::system_clock::time_point change{seconds(1710054000)};
  for (const auto t : {change - seconds(1) + microseconds(1), change - seconds(1) + microseconds(999999), change,
                       change + microseconds(7), change + seconds(3600), change - seconds(86400 * 365 * 30)}) {
    const std::string line = FormatLine(Level::kInfo, "m", {}, {}, t);
    EXPECT_NE(line.find("\"@timestamp\":\"" + plainTimestamp(t) + "\""), std::string::npos) << line;
  }
  EXPECT_NE(FormatLine(Level::kInfo, "m", {}, {}, change).find("T03:00:00.000000-04:00"), std::string::npos);
  EXPECT_NE(FormatLine(Level::kInfo, "m", {}, {}, change - seconds(1)).find("T01:59:59.000000-05:00"),
            std::string::npos);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_NE(FormatLine(Level::kInfo, "m", {}, {}, change).find("T07:00:00.000000Z"), std::string::npos);
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace kv::sdk::log
