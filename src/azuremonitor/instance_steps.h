#pragma once
// The steps that build a datasource record from the host's instance
// settings, each on its own so the instance factory only chains them and
// adds the HTTP clients of the services.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "azure/credentials/azure_credentials.h"
#include "azure/settings/azure_settings.h"
#include "azuremonitor/types/datasource_info.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "sdk/log/logger.h"

namespace kv::azmon {

// The host feature toggle that allows current-user credentials.
inline constexpr const char kUserAuthToggle[] = "azureMonitorEnableUserAuth";
// An absolute URL of the public cloud's metrics data plane, shown as an
// example when a batch route URL is not absolute.
inline constexpr const char kExampleMetricsDataPlaneURL[] = "https://eastus.metrics.monitor.azure.com";

struct DecodedSettings {
  nlohmann::json JSONData = nlohmann::json::object();
  AzureMonitorSettings Settings;
};

// The JSON settings decoded as a map and as AzureMonitorSettings.
// Error "error reading settings: %w".
Result<DecodedSettings> decodeInstanceSettings(std::string_view json_data);

// The host's Azure settings for this call; a failure is logged as
// "failed to read Azure settings from Korvane" and returned unchanged.
Result<azure::settings::AzureSettings> readAzureSettings(const Context& ctx, const base::EnvLookup& env,
                                                         const sdk::log::Logger& logger);

// The datasource's credentials, or the host's defaults when it names none.
// Error "error getting credentials: %w".
Result<azure::credentials::CredentialsPtr> getInstanceCredentials(
    const nlohmann::json& json_data, const std::map<std::string, std::string>& secure,
    const azure::settings::AzureSettings& settings);

// The route table with every route's time limit resolved.
Result<RouteMap> getInstanceRoutes(const azure::settings::AzureSettings& settings,
                                   const azure::credentials::CredentialsPtr& credentials,
                                   std::string_view raw_json, const DecodedSettings& decoded);

// Current-user credentials need the host toggle; without it the error is
// "current user authentication is not enabled for azure monitor" (downstream).
Status checkCurrentUserAllowed(const Context& ctx, const azure::credentials::CredentialsPtr& credentials);

// The record before its services are added.
DatasourceInfo newDatasourceInfo(azure::credentials::CredentialsPtr credentials, DecodedSettings decoded,
                                 std::map<std::string, std::string> secure, int64_t datasource_id,
                                 RouteMap routes);

// When the batch metrics route exists its URL must be absolute.
Status validateBatchRoute(const RouteMap& routes);

}  // namespace kv::azmon
