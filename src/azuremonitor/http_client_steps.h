#pragma once
// Checks and values for the authenticated HTTP client of a route that do not
// depend on the client pipeline itself.
#include <string>
#include <vector>

#include "azure/credentials/azure_credentials.h"
#include "azuremonitor/types/az_route.h"
#include "base/error.h"

namespace kv::azmon {

// A client-secret datasource without a secret cannot authenticate: error
// "unable to initialize HTTP Client: clientSecret not found" (downstream),
// raised when the instance is built rather than at the first query.
Status checkRouteCredentials(const azure::credentials::CredentialsPtr& credentials);

// The route's scopes without empty texts.
std::vector<std::string> routeAuthScopes(const AzRoute& route);

}  // namespace kv::azmon
