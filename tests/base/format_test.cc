#include "base/format.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/http_header.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kv::base {
namespace {

TEST(Format, Quote) {
  // Valid UTF-8 such as the accented letter passes through, while a byte that is not valid UTF-8
  // is written as \xff. U+2028 is valid but not printable, so it becomes an escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {"\x01", "\"\\x01\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(Format, Durations) {
  using namespace std::chrono;
  // Once a larger unit appears, the smaller ones follow even at zero, as in 1h0m0s. Hours are the
  // largest unit, so 26 hours do not become a day.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},          {1500ns, "1.5µs"},       {500ms, "500ms"},
      {2500ms, "2.5s"},     {90s, "1m30s"},        {3600s, "1h0m0s"},       {-2500ms, "-2.5s"},
      {1234567ns, "1.234567ms"}, {hours(26) + 3s, "26h0m3s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatDuration(in), want);
}

TEST(Format, Floats) {
  // The two forms switch to an exponent at different sizes: 1e6 is 1e+06 in the first but 1000000
  // in JSON. They also pad it differently, 1e-07 against 1e-7, so one cannot stand in for the
  // other.
  const std::tuple<double, std::string, std::string> cases[] = {
      // value, %v form, JSON form
      {0, "0", "0"},
      {1.5, "1.5", "1.5"},
      {1e6, "1e+06", "1000000"},
      {123456, "123456", "123456"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},
      {-2.25, "-2.25", "-2.25"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& [v, fmt, json] : cases) {
    EXPECT_EQ(FormatFloat(v), fmt) << v;
    EXPECT_EQ(FormatJSONFloat(v), json) << v;
  }
  EXPECT_EQ(Hex("\x01\xab"), "01ab");
}

TEST(Format, ThousandsSeparators) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0"},          {999, "999"},           {1000, "1,000"},
      {10000, "10,000"}, {100000, "100,000"},    {1000000, "1,000,000"},
      {1234567, "1,234,567"}, {18446744073709551615u, "18,446,744,073,709,551,615"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatThousands(v), want) << v;
}

// The calendar arithmetic against the C library's gmtime_r, over instants
// spread across the whole clock and around month, year and leap-day edges.
TEST(Format, RFC3339DateAgreesWithTheCLibrary) {
  std::mt19937_64 rng(25);
  std::vector<int64_t> seconds = {0, -1, 86399, 86400, -86400, -86401, 951782400, 951868799, 4107542400, -2203891200};
  for (int i = 0; i < 2000; ++i) {
    seconds.push_back(static_cast<int64_t>(rng() % 18'000'000'000ull) - 9'000'000'000);
  }
  for (const int64_t s : seconds) {
    const std::time_t tt = s;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char want[40];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &tm);
    EXPECT_EQ(FormatRFC3339UTC(SysTime(std::chrono::seconds(s))), want) << s;
  }
}

// Every count of fractional digits, over instants with every shape of
// trailing zeros, reads as the whole seconds and the nanoseconds printed in
// nine digits and then cut (or, for the shortest form, stripped of zeros).
TEST(Format, RFC3339FractionsAgreeWithPrintedNanoseconds) {
  std::mt19937_64 rng(3339);
  std::vector<int64_t> nanos = {0, 1, 10, 100'000'000, 120'000'000, 999'999'999, 500, 123'456'789};
  for (int i = 0; i < 200; ++i) {
    int64_t n = static_cast<int64_t>(rng() % 1'000'000'000);
    for (int cut = static_cast<int>(rng() % 9); cut > 0; --cut) n -= n % 10, n /= 10, n *= 10;
    nanos.push_back(n);
  }
  for (const int64_t n : nanos) {
    const int64_t seconds = static_cast<int64_t>(rng() % 8'000'000'000ull) - 4'000'000'000;
    const SysTime t = SysTime(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(n);
    const std::string whole = FormatRFC3339UTC(SysTime(std::chrono::seconds(seconds)));
    char printed[16];
    std::snprintf(printed, sizeof printed, "%09lld", static_cast<long long>(n));
    for (int digits = -1; digits <= 11; ++digits) {
      std::string fraction = printed;
      if (digits < 0) {
        const size_t last = fraction.find_last_not_of('0');
        fraction = last == std::string::npos ? "" : fraction.substr(0, last + 1);
      } else {
        fraction = fraction.substr(0, static_cast<size_t>(std::min(digits, 9)));
      }
      const std::string want = whole.substr(0, whole.size() - 1) + (fraction.empty() ? "" : "." + fraction) + "Z";
      std::string appended = "x";
      AppendRFC3339UTC(appended, t, digits);
      ASSERT_EQ(FormatRFC3339UTC(t, digits), want) << seconds << " s " << n << " ns, digits " << digits;
      ASSERT_EQ(appended, "x" + want);
    }
  }
}

TEST(Format, RFC3339RoundTrip) {
  SysTime t;
  // The offset is subtracted to reach UTC: 23:59:58 at +01:00 is 22:59:58Z.
  ASSERT_TRUE(ParseRFC3339("2024-02-29T23:59:58.123456789+01:00", &t));
  EXPECT_EQ(FormatRFC3339UTC(t, -1), "2024-02-29T22:59:58.123456789Z");
  EXPECT_EQ(FormatRFC3339UTC(t), "2024-02-29T22:59:58Z");
  // Before 1970 the fraction counts up from the earlier second; at the ends
  // of the nanosecond clock nothing overflows (the sanitized build checks).
  EXPECT_EQ(FormatRFC3339UTC(SysTime(std::chrono::nanoseconds(-1)), -1), "1969-12-31T23:59:59.999999999Z");
  // Cutting the fraction must round down, not toward zero, or one nanosecond before 1970 would
  // print as 1970-01-01T00:00:00Z.
  EXPECT_EQ(FormatRFC3339UTC(SysTime(std::chrono::nanoseconds(-1))), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339UTC(SysTime::min(), -1), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339UTC(SysTime::max(), -1), "2262-04-11T23:47:16.854775807Z");
  // A fixed count of digits cuts; shortest drops trailing zeros, and the
  // dot with them when nothing is left.
  ASSERT_TRUE(ParseRFC3339("2024-05-01T10:00:00.120Z", &t));
  EXPECT_EQ(FormatRFC3339UTC(t, 3), "2024-05-01T10:00:00.120Z");
  EXPECT_EQ(FormatRFC3339UTC(t, 1), "2024-05-01T10:00:00.1Z");
  EXPECT_EQ(FormatRFC3339UTC(t, -1), "2024-05-01T10:00:00.12Z");
  ASSERT_TRUE(ParseRFC3339("2024-05-01T10:00:00Z", &t));
  EXPECT_EQ(FormatRFC3339UTC(t, -1), "2024-05-01T10:00:00Z");
  // The day is checked against the month: 2024 is a leap year, yet February still ends on the
  // 29th.
  EXPECT_FALSE(ParseRFC3339("2024-02-30T00:00:00Z", &t));
  EXPECT_FALSE(ParseRFC3339("yesterday", &t));
}

TEST(Format, ZeroPadded) {
  const struct {
    int64_t value;
    int width;
    // The width counts digits and not the sign, so -5 at width 3 gives -005, and longer numbers
    // are not cut. INT64_MIN has no positive counterpart in int64_t, so plain negation would
    // overflow.
    const char* want;
  } cases[] = {{7, 2, "07"}, {2024, 4, "2024"}, {12345, 2, "12345"}, {0, 3, "000"},
               {-5, 3, "-005"}, {INT64_MIN, 1, "-9223372036854775808"}};
  for (const auto& c : cases) {
    // Starting with text in the string shows that the function appends and does not overwrite.
    std::string out = "x";
    AppendZeroPadded(out, c.value, c.width);
    EXPECT_EQ(out, std::string("x") + c.want) << c.value;
  }
}

// Nanoseconds since 1970 cover 1677 to 2262: times beyond keep to the edge
// of the range instead of wrapping to the other side.
TEST(Format, RFC3339BeyondTheNanosecondRange) {
  // The offset has to be applied before the range is checked: 2262-04-12T01:00:00+02:00 looks past
  // the end, but is 23:00:00Z on the 11th, 2836 whole seconds before the last representable
  // second.
  const struct {
    const char* text;
    SysTime want;
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", SysTime::max()},
      {"2262-04-11T23:47:17Z", SysTime::max()},
      {"9999-12-31T23:59:59.999999999Z", SysTime::max()},
      {"2262-04-12T01:00:00+02:00", SysTime(std::chrono::seconds(9223369200))},
      {"1677-09-21T00:12:43.145224192Z", SysTime::min()},
      {"0000-01-01T00:00:00Z", SysTime::min()},
  };
  for (const auto& c : cases) {
    SysTime t;
    ASSERT_TRUE(ParseRFC3339(c.text, &t)) << c.text;
    EXPECT_EQ(t, c.want) << c.text << " read as " << FormatRFC3339UTC(t, -1);
  }
}

TEST(JsonWriter, GoCompatibleOutput) {
  JsonWriter w;
  // Keys stay in the order written, b before a. NaN has no JSON form and becomes null, the invalid
  // byte becomes the replacement character, and <, > and & are escaped. The largest unsigned value
  // must come out digit for digit, not by way of a double.
  w.BeginObject().Key("b").String("<a&b>").Key("a").BeginArray().Int(-1).Uint(18446744073709551615ULL).Double(0.5)
      .Double(std::nan("")).Bool(true).Null().EndArray().Key("bad").String("\xff\xe2\x80\xa9").EndObject();
  EXPECT_EQ(w.str(),
            R"({"b":"\u003ca\u0026b\u003e","a":[-1,18446744073709551615,0.5,null,true,null],"bad":"\ufffd\u2029"})");
  // A sorted document keeps its sorted order.
  EXPECT_EQ(ToJSON(nlohmann::json{{"z", 1}, {"a", "x"}}), R"({"a":"x","z":1})");
}

// Separators stay right at every depth, across the levels kept as bits and
// those beyond them, and after containers close back down through them.
TEST(JsonWriter, SeparatorsAtEveryDepth) {
  for (int depth : {1, 2, 63, 64, 65, 130}) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array({depth});
    for (int level = depth - 1; level >= 0; --level) {
      doc = nlohmann::ordered_json{{"k", level}, {"inner", std::move(doc)}, {"after", nlohmann::ordered_json::array()}};
    }
    JsonWriter w;
    w.BeginArray();
    for (int copy = 0; copy < 2; ++copy) {
      for (int level = 0; level < depth; ++level) w.BeginObject().Key("k").Int(level).Key("inner");
      w.BeginArray().Int(depth).EndArray();
      for (int level = 0; level < depth; ++level) w.Key("after").BeginArray().EndArray().EndObject();
    }
    w.EndArray();
    EXPECT_EQ(w.str(), "[" + doc.dump() + "," + doc.dump() + "]") << "depth " << depth;
  }
}

// Every single byte, at every place of a long plain text (plain bytes are
// taken eight at a time), is written as it is on its own.
TEST(JsonWriter, EachByteAtEachPlaceOfAPlainRun) {
  auto alone = [](unsigned char b) {
    std::string out;
    AppendJSONString(out, std::string_view(reinterpret_cast<const char*>(&b), 1));
    return out.substr(1, out.size() - 2);
  };
  // Sixteen-byte blocks, then eight, then single bytes: the second text has
  // each kind of block and a tail. The short ones are read as one padded
  // word, or as two overlapping ones, and the last block of a long one
  // overlaps the block before it: each length up to two blocks and a bit.
  std::vector<std::string> plains = {"https://portal.localhost/#blade/x%2Fy",
                                     "https://portal.localhost/#blade/x%2Fy/abcdef"};
  for (size_t n = 1; n <= 34; ++n) plains.push_back(std::string("https://portal.localhost/#blade/x%2F").substr(0, n));
  for (const std::string& plain : plains) {
    for (int b = 0; b < 256; ++b) {
      for (size_t at = 0; at < plain.size(); ++at) {
        std::string text = plain;
        text[at] = static_cast<char>(b);
        std::string out;
        AppendJSONString(out, text);
        const std::string want =
            "\"" + plain.substr(0, at) + alone(static_cast<unsigned char>(b)) + plain.substr(at + 1) + "\"";
        ASSERT_EQ(out, want) << "byte " << b << " at " << at << " of " << plain.size();
      }
    }
  }
}

TEST(JsonReader, CaseInsensitiveMembersPreferExactMatch) {
  auto doc = ParseJSON(R"({"QueryType":"a","querytype":"b","Other":1})");
  ASSERT_TRUE(doc);
  // The exact name wins although QueryType sorts first; uppercase letters come before lowercase
  // ones in byte order.
  EXPECT_EQ(*FindMember(*doc, "querytype"), "b");
  EXPECT_EQ(*FindMember(*doc, "QUERYTYPE"), "a");  // first in key order wins
  EXPECT_EQ(*FindMember(*doc, "other"), 1);
  EXPECT_EQ(FindMember(*doc, "missing"), nullptr);
  EXPECT_FALSE(ParseJSON("{bad"));
}

// ParseJSON reads what nlohmann's parser reads, to the type of each number,
// and refuses what it refuses with its message.
TEST(JsonReader, ReadsAsNlohmannDoes) {
  const std::string docs[] = {
      R"({"a":1,"b":-2,"c":1.5,"d":"x\u00e9\n","e":[true,false,null],"f":{}})",
      R"({"k":1,"k":2})",                                   // the last of repeated keys
      "18446744073709551615",                               // the largest unsigned
      "18446744073709551616",                               // beyond: a float
      "-9223372036854775808",
      "[-0, -0.0, 0, 1e2, 1E-2, 1e400]",                    // signed zeros; out of range
      "-0", "[0, -0]", R"({"a":-0,"b":0})", "[-0e0, -0.5, 0]",  // "-0" is a signed integer
      R"(["x-0", "-0", 0])", R"({"-0":0})",                  // ... but not inside a text
      "\xef\xbb\xbf{\"bom\":1}",                        // a byte-order mark
      "  [ \"\\u0000\" ]  ",
      "{\"deep\":" + std::string(999, '[') + std::string(999, ']') + "}",  // as deep as allowed
      "{\"large\":\"" + std::string(40000, 'x') + "\",\"n\":1}",  // past the kept parser's size
      "{bad", "", "[1,]", "\"\xff\"", "01", "{} x", "[\"\x01\"]",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 60));
    const auto want = nlohmann::json::parse(doc, nullptr, false);
    const auto got = ParseJSON(doc);
    ASSERT_EQ(got.has_value(), !want.is_discarded()) << (got ? got->dump() : got.error().Message());
    if (!got) {
      EXPECT_NE(got.error().Message().find("invalid JSON"), std::string::npos);
      continue;
    }
    EXPECT_EQ(got->dump(), want.dump());
    std::function<void(const nlohmann::json&, const nlohmann::json&)> sameTypes = [&](const nlohmann::json& a,
                                                                                         const nlohmann::json& b) {
      ASSERT_EQ(a.type(), b.type()) << a.dump();
      if (a.is_structured()) {
        auto ib = b.begin();
        for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) sameTypes(*ia, *ib);
      }
    };
    sameTypes(*got, want);
  }
}

TEST(Header, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-ID-TOKEN"), "X-Id-Token");
  // A space is not allowed in a header name, so the name is left as it came instead of being
  // recased.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  Header h;
  // Both spellings share one canonical key, so the second Add appends to the first. Set then
  // replaces the values under that key.
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Values("X-a")->size(), 2u);
  h.Set("x-a", "3");
  EXPECT_EQ(h.Get("X-A"), "3");
  h.Del("x-A");
  EXPECT_FALSE(h.Has("X-A"));
}

// The canonical form worked out the long way: the name is split at its
// hyphens and each part capitalised, unless a byte is outside a token.
std::string referenceCanonical(std::string_view name) {
  const std::string_view token_marks = "!#$%&'*+-.^_`|~";
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && token_marks.find(c) == std::string_view::npos) {
      return std::string(name);
    }
  }
  std::string out;
  bool start = true;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out += static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    start = c == '-';
  }
  return out;
}

TEST(Header, CanonicalFormOfEveryByte) {
  // Each byte value as a name's first byte, after a hyphen and inside a part.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (const std::string& name : {std::string(1, c) + "x-y", "x-" + std::string(1, c) + "y", "xy" + std::string(1, c)}) {
      ASSERT_EQ(CanonicalHeaderKey(name), referenceCanonical(name)) << "byte " << b;
    }
  }
}

TEST(Header, BehavesAsAMapOfCanonicalNames) {
  // A sequence of changes applied to the header and to a plain map keyed by
  // canonical names: after each, both hold the same entries in the same
  // order. Names cover case variants, non-token names that differ only in
  // case (kept apart), and names longer than the short-name buffer.
  const std::string long_name = "x-" + std::string(80, 'q');
  const std::string names[] = {"content-type", "Content-Type", "accept", "x-ms-request-id", "bad name",
                               "a",            long_name,      "X-" + std::string(80, 'Q'), "authorization",
                               "Bad Name",     "BAD NAME",     "CONTENT-type", "x-ms-request-ID", "A"};
  Header h;
  Header::Map want;
  uint32_t seed = 7;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int step = 0; step < 400; ++step) {
    const std::string& name = names[next() % std::size(names)];
    const std::string key = referenceCanonical(name);
    const std::string value = "v" + std::to_string(step);
    switch (next() % 4) {
      case 0: h.Set(name, value); want[key] = {value}; break;
      case 1: h.Add(name, value); want[key].push_back(value); break;
      case 2: h.Del(name); want.erase(key); break;
      default: {
        const auto it = want.find(key);
        ASSERT_EQ(h.Has(name), it != want.end()) << name;
        if (it != want.end()) {
          EXPECT_EQ(*h.Values(name), it->second) << name;
        }
      }
    }
    ASSERT_EQ(h.map(), want) << "after step " << step;
    ASSERT_EQ(Header(want), h);
    // A copy, made anew or over a header holding other entries, holds the
    // same entries and is changed apart from the original.
    Header copy = h;
    Header over;
    over.Set("x-stale", "old");
    over = h;
    ASSERT_EQ(copy, h);
    ASSERT_EQ(over, h);
    copy.Add("x-copy-only", value);
    over.Set("x-copy-only", value);
    ASSERT_EQ(copy, over);
    ASSERT_FALSE(h.Has("x-copy-only"));
    ASSERT_EQ(h.map(), want);
  }
  EXPECT_EQ(CanonicalHeaderKey(long_name), "X-Q" + std::string(79, 'q'));
}

}  // namespace
}  // namespace kv::base
