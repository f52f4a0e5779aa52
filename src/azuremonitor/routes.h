#pragma once
// The route table of a datasource: one route per Azure service, taken from
// the endpoints of the credentials' cloud or from the datasource's own
// customized routes.
#include <string>
#include <string_view>
#include <vector>

#include "azure/credentials/azure_credentials.h"
#include "azure/settings/azure_settings.h"
#include "azuremonitor/types/az_route.h"
#include "base/error.h"

namespace kv::azmon {

// Fixed header values of the routes.
inline constexpr const char kAppHeaderName[] = "x-ms-app";
inline constexpr const char kAppHeaderValue[] = "Korvane";

// Routes by service name. Time limits are zero here; resolveTimeout sets them.
Result<RouteMap> getAzureMonitorRoutes(const azure::settings::AzureSettings& settings,
                                       const azure::credentials::CredentialsPtr& credentials,
                                       std::string_view json_data);

// The default metrics data-plane URL of a cloud (custom clouds use the
// public cloud's).
std::string defaultMetricsDataPlaneURL(std::string_view cloud_name);

// The OAuth scope of an audience URL: the URL with ".default" joined to its
// path ("https://management.azure.com/" -> "https://management.azure.com/.default").
Result<std::vector<std::string>> audienceToScopes(std::string_view audience);

}  // namespace kv::azmon
