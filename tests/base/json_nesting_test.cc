// The one nesting limit on JSON from outside the process, as ParseJSON holds
// it on both of its reading paths.
#include "base/json_nesting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"

namespace kv::base {
namespace {

// `levels` lists or objects inside one another around `inner`.
std::string nested(size_t levels, bool objects, std::string_view inner = "1") {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += objects ? R"({"k":)" : "[";
  out += inner;
  out.append(levels, objects ? '}' : ']');
  return out;
}

// The type of every value, depth first, without recursion (the values here
// are as deep as the limit).
std::vector<nlohmann::json::value_t> typesOf(const nlohmann::json& v) {
  std::vector<nlohmann::json::value_t> out;
  std::vector<const nlohmann::json*> pending = {&v};
  while (!pending.empty()) {
    const nlohmann::json* node = pending.back();
    pending.pop_back();
    out.push_back(node->type());
    if (node->is_structured()) {
      for (const auto& child : *node) pending.push_back(&child);
    }
  }
  return out;
}

struct NestingCase {
  const char* name;
  bool objects;
  // What sits at the bottom; a number beyond 64 bits or "-0" sends the
  // document to nlohmann's parser instead of simdjson's.
  const char* inner;
};

class ParseJSONNesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(ParseJSONNesting, TheLimitConvertsExactlyAndOneLevelMoreFails) {
  const NestingCase& c = GetParam();
  const std::string at_limit = nested(kMaxJSONNesting, c.objects, c.inner);
  const auto got = ParseJSON(at_limit);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const auto want = nlohmann::json::parse(at_limit);
  EXPECT_EQ(got->dump(), want.dump());
  EXPECT_EQ(typesOf(*got), typesOf(want));

  for (size_t levels : {kMaxJSONNesting + 1, size_t{1024}, size_t{1025}, size_t{200000}}) {
    SCOPED_TRACE(levels);
    const auto deep = ParseJSON(nested(levels, c.objects, c.inner));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().Message(), "JSON value nested deeper than 1000 levels");
    EXPECT_TRUE(IsJSONNestingError(deep.error()));
    EXPECT_EQ(SourceInChain(deep.error()), ErrorSource::kDownstream);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothReadingPaths, ParseJSONNesting,
    ::testing::Values(NestingCase{"Lists", false, "1"}, NestingCase{"Objects", true, R"("x")"},
                      NestingCase{"ListsAroundAHugeInteger", false, "123456789012345678901234567890"},
                      NestingCase{"ObjectsAroundAHugeInteger", true, "123456789012345678901234567890"},
                      NestingCase{"ListsAroundNegativeZero", false, "-0"},
                      NestingCase{"ObjectsAroundNegativeZero", true, "-0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseJSONNesting, DeepTextThatIsNotJSONFailsToo) {
  for (const std::string& text : {std::string(200000, '['), std::string(200000, '{'),
                                  nested(5000, false, "1,") /* a syntax error at the bottom */}) {
    EXPECT_FALSE(ParseJSON(text).has_value());
  }
}

TEST(JSONTextNesting, CountsBracketsOutsideStringsOnly) {
  const std::pair<std::string, size_t> cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"([{"a":[1]},{"b":2}])", 3},
      {R"(["[[[", "{{"])", 1},
      {R"(["a\"[[", "\\", [2]])", 2},  // an escaped quote, then an escaped backslash before the quote
      {R"({"k\\":[[]]})", 3},
      {"[[[", 3},  // not JSON: only an estimate
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(JSONTextNesting(text), want) << text;
  EXPECT_TRUE(CheckJSONTextNesting(nested(kMaxJSONNesting, false)));
  EXPECT_FALSE(CheckJSONTextNesting(nested(kMaxJSONNesting + 1, true)));
}

}  // namespace
}  // namespace kv::base
