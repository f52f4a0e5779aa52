#pragma once
// Checks on the segments of a path taken from outside input.
#include <string_view>

namespace kv::base {

// `path` has a segment "." or "..": cleaned, it would climb out of itself.
bool HasDotSegment(std::string_view path);

}  // namespace kv::base
