#include "azuremonitor/metrics/resource_name.h"

#include "base/format.h"

namespace kv::azmon::metrics {

namespace {

constexpr std::string_view kSuffix = "/providers/microsoft.insights/metrics";

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

}  // namespace

// The leftmost "/<name>/providers/microsoft.insights/metrics", the name
// being letters, digits, "_", "-" and ".". A name cannot hold "/", so it is
// the whole run of name bytes before an occurrence of the suffix, and that
// run must follow a "/".
std::string extractResourceNameFromMetricsURL(std::string_view path) {
  return std::string(splitMetricsPath(path).resource_name);
}

MetricsPathParts splitMetricsPath(std::string_view path) {
  MetricsPathParts parts;
  bool named = false;
  for (size_t at = 0; at + kSuffix.size() <= path.size(); ++at) {
    at = path.find('/', at);
    if (at == std::string_view::npos || at + kSuffix.size() > path.size()) break;
    // Most "/" start another segment: its first letter rules it out. The
    // suffix is nearly always written as here, which one compare finds.
    if ((path[at + 1] | 0x20) != 'p') continue;
    const std::string_view candidate = path.substr(at, kSuffix.size());
    const bool exact = candidate == kSuffix;
    if (!exact && !base::EqualFold(candidate, kSuffix)) continue;
    if (exact && parts.suffix_at == std::string_view::npos) parts.suffix_at = at;
    if (!named) {
      size_t start = at;
      while (start > 0 && isNameByte(path[start - 1])) --start;
      if (start < at && start > 0 && path[start - 1] == '/') {
        parts.resource_name = path.substr(start, at - start);
        named = true;
      }
    }
    if (named && parts.suffix_at != std::string_view::npos) break;
  }
  return parts;
}

}  // namespace kv::azmon::metrics
