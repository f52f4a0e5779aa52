// Every JSON document the plugin reads as a whole (settings, query models,
// editor answers): ParseJSON accepts exactly what nlohmann's parser accepts
// and builds the same value, down to the type of each number, except that
// it refuses, with the nesting error, what nests deeper than the limit.
#include <algorithm>
#include <vector>

#include "base/json_nesting.h"
#include "base/json_reader.h"
#include "fuzz_support.h"

using namespace kv;

namespace {

// How deeply the value nests, without recursion.
size_t nesting(const nlohmann::json& v) {
  size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, size_t>> pending = {{&v, 0}};
  while (!pending.empty()) {
    const auto [node, levels] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, levels + 1);
    for (const auto& child : *node) pending.emplace_back(&child, levels + 1);
  }
  return deepest;
}

bool sameTypes(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (!a.is_structured()) return true;
  auto ib = b.begin();
  for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
    if (a.is_object() && ia.key() != ib.key()) return false;
    if (!sameTypes(*ia, *ib)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  nlohmann::json want;
  try {
    want = nlohmann::json::parse(in.begin(), in.end(), nullptr, /*allow_exceptions=*/false);
  } catch (const nlohmann::json::exception&) {
    want = nlohmann::json(nlohmann::json::value_t::discarded);  // a number beyond a double
  }
  const auto got = base::ParseJSON(in);
  if (!want.is_discarded() && nesting(want) > base::kMaxJSONNesting) {
    // Too deep to dump here either.
    fuzz::Check(!got && base::IsJSONNestingError(got.error()), "ParseJSON reads a value nested past the limit",
                got ? "a value" : got.error().Message());
    return 0;
  }
  fuzz::Check(got.has_value() == !want.is_discarded(), "ParseJSON and nlohmann disagree on whether the text is JSON",
              got ? got->dump() : got.error().Message());
  if (got) {
    fuzz::Check(got->dump() == want.dump(), "ParseJSON reads another value", got->dump() + "\n" + want.dump());
    fuzz::Check(sameTypes(*got, want), "ParseJSON reads numbers as other types", got->dump());
  }
  return 0;
}
