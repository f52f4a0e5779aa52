/*
 * Splits a path at "/" and looks for a segment that is exactly "." or "..": "a/../b" matches,
 * "a/..b" does not.
 */
#include "base/path_segments.h"

namespace kv::base {

bool HasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace kv::base
