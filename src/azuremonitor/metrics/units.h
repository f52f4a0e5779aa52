#pragma once
// Azure metric units and the display units the host knows.
#include <optional>
#include <string>
#include <string_view>

namespace kv::azmon::metrics {

// The display unit of an Azure unit; units without a counterpart pass
// unchanged, and "Unspecified" gives none.
std::optional<std::string> toDisplayUnit(std::string_view azure_unit);

}  // namespace kv::azmon::metrics
