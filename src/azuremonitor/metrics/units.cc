/*
 * Maps Azure metric units to display units through a fixed table, matching letter case exactly.
 */
#include "azuremonitor/metrics/units.h"

#include <array>
#include <utility>

namespace kv::azmon::metrics {

std::optional<std::string> toDisplayUnit(std::string_view azure_unit) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kUnits = {{
      {"Bytes", "decbytes"},
      {"Count", "short"},
      {"Percent", "percent"},
      {"Seconds", "s"},
      {"MilliSeconds", "ms"},
      {"BitsPerSecond", "bps"},
      {"BytesPerSecond", "Bps"},
      {"CountPerSecond", "cps"},
  }};
  // Tested before the table, since the fallthrough below would otherwise return "Unspecified"
  // itself as a unit.
  if (azure_unit == "Unspecified") return std::nullopt;
  for (const auto& [azure, display] : kUnits) {
    if (azure == azure_unit) return std::string(display);
  }
  // An unknown unit is still shown under its own name.
  return std::string(azure_unit);
}

}  // namespace kv::azmon::metrics
