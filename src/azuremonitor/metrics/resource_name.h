#pragma once
#include <string>
#include <string_view>

namespace kv::azmon::metrics {

// The resource name in a metrics path ".../<name>/providers/microsoft.insights/metrics"
// (letter case of the providers part does not matter); empty when there is none.
std::string extractResourceNameFromMetricsURL(std::string_view path);

}  // namespace kv::azmon::metrics
