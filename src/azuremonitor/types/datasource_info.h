#pragma once
// The datasource record of one instance: decoded settings, credentials, the
// route of every Azure service and one ready HTTP client per service. It is
// built once per instance and then only read; calls work on copies.
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "azure/credentials/azure_credentials.h"
#include "azuremonitor/types/az_route.h"
#include "azuremonitor/types/settings.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/logger.h"

namespace kv::azmon::types {

struct DatasourceService {
  std::string URL;  // the route's base URL
  sdk::httpclient::ClientPtr HTTPClient;
  sdk::log::Logger Logger;
};

struct DatasourceInfo {
  azure::credentials::CredentialsPtr Credentials;
  AzureMonitorSettings Settings;
  RouteMap Routes;
  std::map<std::string, DatasourceService> Services;
  nlohmann::json JSONData = nlohmann::json::object();  // the whole JSON settings
  std::map<std::string, std::string> DecryptedSecureJSONData;  // secrets
  int64_t DatasourceID = 0;
  std::string Namespace;
  std::string DatasourceName;
  std::string DatasourceUID;
};

}  // namespace kv::azmon::types

namespace kv::azmon {
using types::DatasourceInfo;
using types::DatasourceService;
}  // namespace kv::azmon
