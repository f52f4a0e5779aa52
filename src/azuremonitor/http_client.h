#pragma once
// The HTTP client and service record of one route of a datasource.
#include <string>
#include <string_view>

#include "azure/settings/azure_settings.h"
#include "azure/tokens/token_provider.h"
#include "azuremonitor/types/datasource_info.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/records.h"
#include "sdk/httpclient/provider.h"
#include "sdk/log/logger.h"

namespace kv::azmon {

// Where the authenticated clients get their tokens; the defaults serve
// production (process-wide cache, plain transport).
struct ClientAuthOptions {
  azure::tokens::TokenProviderOptions Tokens;
};

// The client of a route: the datasource's HTTP options, the route's time
// limit and headers and, for a route with scopes, the Azure authentication
// limited to the route's endpoints. Errors: "error getting HTTP options: %w",
// "unable to initialize HTTP Client: clientSecret not found" (downstream),
// "invalid Azure route URL %q", "failed to configure Azure endpoint allow
// list: %w", or the provider's error. Every client holds its requests while
// Azure's throttling lasts. `service` names the route in the quota gauges,
// merge and hold counts of its Azure requests.
Result<sdk::httpclient::ClientPtr> newHTTPClient(const Context& ctx, const AzRoute& route, const DatasourceInfo& info,
                                                 const sdk::backend::DataSourceInstanceSettings& settings,
                                                 const azure::settings::AzureSettings& azure_settings,
                                                 const sdk::httpclient::Provider& provider,
                                                 const ClientAuthOptions& auth = {}, std::string_view service = {});

// The service of the route named `route_name` (an absent route gives an
// empty one): its URL, its client and the datasource logger.
Result<DatasourceService> getDatasourceService(const Context& ctx,
                                               const sdk::backend::DataSourceInstanceSettings& settings,
                                               const azure::settings::AzureSettings& azure_settings,
                                               const sdk::httpclient::Provider& provider, const DatasourceInfo& info,
                                               std::string_view route_name, const sdk::log::Logger& logger,
                                               const ClientAuthOptions& auth = {});

}  // namespace kv::azmon
