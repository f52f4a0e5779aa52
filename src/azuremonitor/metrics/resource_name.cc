/*
 * Finds the resource name in a metrics path with a regular expression compiled once.
 */
#include "azuremonitor/metrics/resource_name.h"

#include <re2/re2.h>

namespace kv::azmon::metrics {

std::string extractResourceNameFromMetricsURL(std::string_view path) {
  static const RE2 re(R"((?i)(/(?P<resourceName>[\w-\.]+)/providers/Microsoft\.Insights/metrics))");
  std::string name;
  // The null argument skips the outer group.
  if (!RE2::PartialMatch(path, re, nullptr, &name)) return {};
  return name;
}

}  // namespace kv::azmon::metrics
