#pragma once
// The "AzureAuthentication" middleware: refuses requests to endpoints
// outside the route's allow-list before anything is sent, adds the Entra ID
// bearer token for the route's scopes, and the rate-limit session of the
// signed-in user.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "azure/credentials/azure_credentials.h"
#include "azure/httpauth/allowlist.h"
#include "azure/settings/azure_settings.h"
#include "azure/tokens/token_provider.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/logger.h"

namespace kv::azure::httpauth {

inline constexpr char kAzureMiddlewareName[] = "AzureAuthentication";
inline constexpr char kRateLimitSessionHeader[] = "x-ms-ratelimit-id";

// Picks the scopes of one request instead of the configured ones.
using ScopeResolver =
    std::function<Result<std::vector<std::string>>(const Context&, const sdk::httpclient::Request&)>;

struct AuthOptions {
  settings::AzureSettings Settings;
  std::optional<Allowlist> Endpoints;  // none: any endpoint
  std::vector<std::string> Scopes;
  bool AllowUserIdentity = false;
  bool RateLimitSession = false;
  ScopeResolver Resolver;
  // Where the tokens come from; the defaults serve production.
  tokens::TokenProviderOptions TokenOptions;
};

// Errors of a request (nothing is sent): "invalid Azure configuration: %s"
// when the token provider or the session provider could not be made or no
// scopes are configured; "request to invalid endpoint '%s' is not allowed by
// the datasource"; "request to endpoint '%s' is not allowed by the
// datasource"; "failed to retrieve Azure access token: %w".
sdk::httpclient::MiddlewarePtr AzureMiddleware(AuthOptions options, credentials::CredentialsPtr credentials,
                                               const sdk::log::Logger& logger = sdk::log::Default());

}  // namespace kv::azure::httpauth
