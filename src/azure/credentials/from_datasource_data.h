#pragma once
// Reading a datasource's credentials from its JSON settings (member
// "azureCredentials") and its decrypted secure settings.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "azure/credentials/azure_credentials.h"
#include "base/error.h"

namespace kv::azure::credentials {

using SecureData = std::map<std::string, std::string>;

// The credentials of the "azureCredentials" member of `data`, or null when
// the member is absent.
Result<CredentialsPtr> FromDatasourceData(const nlohmann::json& data, const SecureData& secure);

// The credentials described by one credentials object (the value of
// "azureCredentials", or of a current-user record's "serviceCredentials").
Result<CredentialsPtr> FromCredentialsObject(const nlohmann::json& obj, const SecureData& secure);

// The client secret of the secure settings: "azureClientSecret" when present
// (even empty), else "clientSecret", else empty.
std::string ClientSecretFromSecureData(const SecureData& secure);

}  // namespace kv::azure::credentials
