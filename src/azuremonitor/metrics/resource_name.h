#pragma once
#include <string>
#include <string_view>

namespace kv::azmon::metrics {

// The resource name in a metrics path ".../<name>/providers/microsoft.insights/metrics"
// (letter case of the providers part does not matter); empty when there is none.
std::string extractResourceNameFromMetricsURL(std::string_view path);

// A metrics path read in one pass: the resource name that
// extractResourceNameFromMetricsURL finds, and where the suffix
// "/providers/microsoft.insights/metrics" first stands written just so
// (npos when nowhere).
struct MetricsPathParts {
  std::string_view resource_name;
  size_t suffix_at = std::string_view::npos;
};
MetricsPathParts splitMetricsPath(std::string_view path);

}  // namespace kv::azmon::metrics
