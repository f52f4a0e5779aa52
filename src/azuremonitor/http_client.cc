/*
 * Builds the HTTP client of one datasource route by stacking middlewares on the datasource's own
 * HTTP options, then bundles it with the route's URL and a logger as a service record. The order
 * of the stack matters: throttle holds come first, then merging of identical requests, then
 * authentication, then quota tracking. Routes without scopes get only the throttle hold.
 */
#include "azuremonitor/http_client.h"

#include "azure/httpauth/azure_middleware.h"
#include "azure/traffic/quota_middleware.h"
#include "azure/traffic/request_merging.h"
#include "azure/traffic/throttle_holds.h"
#include "azuremonitor/allowed_endpoints.h"
#include "azuremonitor/http_client_steps.h"
#include "sdk/httpclient/options.h"

namespace kv::azmon {

Result<sdk::httpclient::ClientPtr> newHTTPClient(const Context& ctx, const AzRoute& route, const DatasourceInfo& info,
                                                 const sdk::backend::DataSourceInstanceSettings& settings,
                                                 const azure::settings::AzureSettings& azure_settings,
                                                 const sdk::httpclient::Provider& provider,
                                                 const ClientAuthOptions& auth, std::string_view service) {
  auto opts = sdk::httpclient::HTTPClientOptions(settings, ctx);
  if (!opts) return Fail(Error::Wrap("error getting HTTP options", opts.error()));
  // The route's time limit replaces whatever the datasource settings put in the options.
  opts->Timeouts.Timeout = route.Timeout;
  for (const auto& [name, value] : route.Headers) opts->Header.Add(base::CanonicalHeaderKey(name), value);

  // Without credentials the type is empty and matches neither user-bound kind, so the client is
  // treated as not per-user. The flag decides both how throttle holds are kept and whether
  // requests are merged.
  const std::string_view auth_type = info.Credentials ? info.Credentials->AzureAuthType() : "";
  const bool signed_in_user = auth_type == azure::credentials::kAzureAuthCurrentUserIdentity ||
                              auth_type == azure::credentials::kAzureAuthClientSecretObo;
  // First, so that a held request costs neither a token nor a merge.
  opts->Middlewares.push_back(azure::traffic::ThrottleHoldMiddleware(
      {.datasource_uid = settings.UID, .service = std::string(service), .per_user = signed_in_user}));

  // Credentials are checked only for routes that need a token, so a route without scopes can be
  // built even when they are incomplete.
  if (!route.Scopes.empty()) {
    if (auto st = checkRouteCredentials(info.Credentials); !st) return Fail(st.error());
    azure::httpauth::AuthOptions ao;
    ao.Settings = azure_settings;
    ao.Scopes = routeAuthScopes(route);
    ao.AllowUserIdentity = true;
    ao.RateLimitSession = true;
    ao.TokenOptions = auth.Tokens;
    // The allow list is derived from the route's own URL, and a failure to derive or build it
    // fails the whole client rather than leaving the endpoints unset.
    if (!route.URL.empty()) {
      auto patterns = azureAllowedEndpoints(route.URL);
      if (!patterns) return Fail(patterns.error());
      auto list = azure::httpauth::Allowlist::New(*patterns);
      if (!list) return Fail(Error::Wrap("failed to configure Azure endpoint allow list", list.error()));
      ao.Endpoints = std::move(*list);
    }
    // Identical requests are merged before they take a token; never those
    // made with the signed-in user's own credentials.
    if (!signed_in_user) {
      opts->Middlewares.push_back(azure::traffic::RequestMergingMiddleware(settings.UID, std::string(service)));
    }
    // Comes after merging, so that requests merged into one need a single token.
    opts->Middlewares.push_back(azure::httpauth::AzureMiddleware(std::move(ao), info.Credentials));
    opts->Middlewares.push_back(azure::traffic::QuotaMiddleware(settings.UID, std::string(service)));
  }
  return provider.New(*opts);
}

Result<DatasourceService> getDatasourceService(const Context& ctx,
                                               const sdk::backend::DataSourceInstanceSettings& settings,
                                               const azure::settings::AzureSettings& azure_settings,
                                               const sdk::httpclient::Provider& provider, const DatasourceInfo& info,
                                               std::string_view route_name, const sdk::log::Logger& logger,
                                               const ClientAuthOptions& auth) {
  // An unknown route name isn't an error: the default route has no scopes, so the client is built
  // without authentication and the service has an empty URL.
  AzRoute route;
  if (auto it = info.Routes.find(std::string(route_name)); it != info.Routes.end()) route = it->second;
  auto client = newHTTPClient(ctx, route, info, settings, azure_settings, provider, auth, route_name);
  if (!client) return Fail(client.error());
  return DatasourceService{route.URL, *client, logger};
}

}  // namespace kv::azmon
