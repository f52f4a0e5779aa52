#pragma once
// The cloud catalogue: the three built-in clouds followed by the custom
// clouds of the settings, looked up by exact name.
#include <string>
#include <string_view>
#include <vector>

#include "azure/settings/azure_settings.h"
#include "base/error.h"

namespace kv::azure::settings {

// The built-in clouds: public, China, US Government, in this order.
const std::vector<AzureCloudSettings>& BuiltinClouds();

// The first cloud of the catalogue named `name`; a custom cloud that reuses
// a built-in name is never found. Error "the Azure cloud '<name>' is not
// supported".
Result<AzureCloudSettings> GetCloud(const AzureSettings& settings, std::string_view name);

// Parses a JSON array of cloud objects ("name", "displayName",
// "aadAuthority", "properties"; members matched without regard to case,
// unknown members ignored).
Result<std::vector<AzureCloudSettings>> ParseCustomClouds(std::string_view json_text);

// Replaces the custom clouds with those of `json_text` (nothing happens
// when the text is the one already parsed). On error both custom-cloud
// fields are left unchanged.
Status SetCustomClouds(AzureSettings& settings, std::string_view json_text);

}  // namespace kv::azure::settings
