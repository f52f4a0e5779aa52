#pragma once
// The datasource's credentials: the current "azureCredentials" member, or the
// older top-level members ("azureAuthType", "tenantId", "clientId",
// "cloudName") that datasources saved by earlier versions still carry.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "azure/credentials/azure_credentials.h"
#include "azure/credentials/from_datasource_data.h"
#include "base/error.h"

namespace kv::azmon::azmoncredentials {

// Not a catalogue cloud: the datasource brings its own route table
// ("customizedRoutes").
inline constexpr const char kAzureCustomizedCloud[] = "AzureCustomizedCloud";

// The credentials of the settings, null when they name none (the host's
// default credentials then apply), or an error.
Result<azure::credentials::CredentialsPtr> FromDatasourceData(const nlohmann::json& data,
                                                               const azure::credentials::SecureData& secure);

// The cloud of an older "cloudName" value.
Result<std::string> ResolveLegacyCloudName(std::string_view cloud_name);

}  // namespace kv::azmon::azmoncredentials
