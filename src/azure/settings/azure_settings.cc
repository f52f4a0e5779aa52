/*
 * Resolves an empty cloud name at read time, leaving the settings record unchanged.
 */
#include "azure/settings/azure_settings.h"

namespace kv::azure::settings {

std::string GetDefaultCloud(const AzureSettings& settings) {
  return settings.Cloud.empty() ? std::string(kAzurePublic) : settings.Cloud;
}

}  // namespace kv::azure::settings
