#pragma once
// The datasource's own settings read from its JSON settings. Member names
// match without regard to case; unknown members are ignored.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kv::azmon::types {

struct AzureMonitorSettings {
  std::string SubscriptionId;
  std::string LogAnalyticsDefaultWorkspace;
  std::string AppInsightsAppId;
  bool BatchAPIEnabled = false;
  // Time limits in seconds; absent means "not configured".
  std::optional<double> LogsTimeout;
  std::optional<double> MetricsTimeout;
  std::optional<double> ResourceGraphTimeout;

  bool operator==(const AzureMonitorSettings&) const = default;
};

// Decodes the settings document; a document that is not an object or a
// member of the wrong type is an error.
Result<AzureMonitorSettings> DecodeAzureMonitorSettings(const nlohmann::json& doc);

// The JSON form, time limits only when present.
std::string ToJSON(const AzureMonitorSettings& settings);

}  // namespace kv::azmon::types

namespace kv::azmon {
using types::AzureMonitorSettings;
}  // namespace kv::azmon
