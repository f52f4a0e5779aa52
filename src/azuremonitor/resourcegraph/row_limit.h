#pragma once
// How many rows a Resource Graph query gathers at most, across its pages:
// the datasource setting "resourceGraphRowLimit".
#include <cstddef>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kv::azmon::resourcegraph {

inline constexpr size_t kDefaultResourceGraphRowLimit = 10000;
inline constexpr size_t kMaxResourceGraphRowLimit = 1000000;

// The limit set in the datasource's JSON settings, the default when it sets
// none (absent or null). Any value other than a whole number from 1 to
// 1,000,000 gives the downstream error "invalid resourceGraphRowLimit <value>:
// must be an integer from 1 to 1000000", the value in its %v form.
Result<size_t> resourceGraphRowLimit(const nlohmann::json& jsonData);

}  // namespace kv::azmon::resourcegraph
