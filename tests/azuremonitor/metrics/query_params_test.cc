#include "azuremonitor/types/query_params.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/url_values.h"

namespace kv::azmon::types {
namespace {

using ParamMap = std::map<std::string, std::vector<std::string>>;

// Random runs of adds, sets and erases leave the list reading as a map of
// value lists given the same steps does: the same encoded query, and the
// same first value, presence and values for every name. The names include
// the empty one, case pairs, a prefix of another and bytes above 0x7F,
// which order as unsigned bytes.
TEST(QueryParams, ReadsAsAMapOfValueLists) {
  const std::vector<std::string> names = {"", "a", "A", "ab", "a b", "$filter", "b", "\xc3\xa9", "a\x01", "~"};
  const std::vector<std::string> values = {"", "x", "x y", "a&b=c", "%2F", "\xff", "Microsoft.Compute/virtualMachines"};
  std::mt19937 rng(25);
  auto pick = [&rng](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  for (int run = 0; run < 300; ++run) {
    QueryParams params;
    ParamMap want;
    const int steps = static_cast<int>(rng() % 12);
    std::string trace;
    for (int step = 0; step < steps; ++step) {
      const std::string name = pick(names);
      const std::string value = pick(values);
      switch (rng() % 4) {
        case 0:
        case 1:
          params.Add(name, value);
          want[name].push_back(value);
          trace += " add";
          break;
        case 2:
          params.Set(name, value);
          want[name] = {value};
          trace += " set";
          break;
        default:
          params.Erase(name);
          want.erase(name);
          trace += " erase";
      }
      trace += "(" + base::QueryEscape(name) + "," + base::QueryEscape(value) + ")";
      // The encoded text is kept as the pairs change: it reads right after every step.
      ASSERT_EQ(params.Encode(), base::EncodeQuery(want)) << trace;
    }
    SCOPED_TRACE(trace);
    ASSERT_EQ(params.Encode(), base::EncodeQuery(want));
    std::string appended = "head?";
    params.AppendEncoded(appended);
    ASSERT_EQ(appended, "head?" + base::EncodeQuery(want));
    ASSERT_EQ(params.EncodedSize(), appended.size() - 5);
    // A copy encodes as the original and goes on from there on its own.
    QueryParams copy = params;
    copy.Add("$filter", "x y");
    ParamMap copy_want = want;
    copy_want["$filter"].push_back("x y");
    ASSERT_EQ(copy.Encode(), base::EncodeQuery(copy_want));
    ASSERT_EQ(params.Encode(), base::EncodeQuery(want));
    for (const auto& name : names) {
      const auto it = want.find(name);
      ASSERT_EQ(params.Has(name), it != want.end()) << base::QueryEscape(name);
      ASSERT_EQ(params.Get(name), it == want.end() ? "" : it->second.front()) << base::QueryEscape(name);
      ASSERT_EQ(params.Values(name), it == want.end() ? std::vector<std::string>{} : it->second)
          << base::QueryEscape(name);
    }
  }
}

TEST(QueryParams, ListedPairsKeepTheOrderOfARepeatedName) {
  const QueryParams params = {{"b", "2"}, {"a", "1"}, {"b", "1"}};
  EXPECT_EQ(params.Encode(), "a=1&b=2&b=1");
  EXPECT_EQ(params.Values("b"), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(params, (QueryParams{{"a", "1"}, {"b", "2"}, {"b", "1"}}));
  EXPECT_NE(params, (QueryParams{{"a", "1"}, {"b", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace kv::azmon::types
