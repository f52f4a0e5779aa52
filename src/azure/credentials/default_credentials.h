#pragma once
// Credentials that apply when a datasource names none, and the cloud that a
// set of credentials belongs to.
#include <string>

#include "azure/credentials/azure_credentials.h"
#include "azure/settings/azure_settings.h"
#include "base/error.h"

namespace kv::azure::credentials {

// Managed identity when the host allows it, else workload identity when
// allowed, else an empty client-secret record on the default cloud (which
// can obtain no token and is refused when the clients are built).
CredentialsPtr GetDefaultCredentials(const settings::AzureSettings& settings);

// The cloud name the credentials use; kinds without a cloud of their own use
// the settings' default cloud.
Result<std::string> GetAzureCloud(const settings::AzureSettings& settings, const CredentialsPtr& credentials);

}  // namespace kv::azure::credentials
