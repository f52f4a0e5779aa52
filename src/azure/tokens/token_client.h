#pragma once
// The client of the host's user-identity token endpoint: exchanges a user's
// Entra ID token (on behalf of the user) or the user's login name for an
// access token, authenticating the host's application with a client secret
// or with a managed-identity client assertion.
#include <memory>
#include <string>
#include <vector>

#include "azure/settings/azure_settings.h"
#include "azure/tokens/access_token.h"
#include "azure/tokens/entra_client.h"
#include "sdk/httpclient/http.h"

namespace kv::azure::tokens {

// The audiences a managed-identity client assertion may be issued for: the
// token-exchange audiences of the public, US Government, China and the two
// US national security clouds.
const std::vector<std::string>& AcceptedFederatedAudiences();

class TokenClient {
 public:
  virtual ~TokenClient() = default;
  virtual Result<AccessToken> OnBehalfOf(const Context& ctx, const std::string& id_token,
                                         const std::vector<std::string>& scopes) = 0;
  virtual Result<AccessToken> FromUsername(const Context& ctx, const std::string& username,
                                           const std::vector<std::string>& scopes) = 0;
};
using TokenClientPtr = std::shared_ptr<TokenClient>;

// `http` defaults to the process-wide plain transport; `entra` serves the
// managed-identity credential of the client assertion.
TokenClientPtr NewTokenClient(const settings::TokenEndpointSettings& endpoint, sdk::httpclient::Next http = {},
                              EntraClientOptions entra = {});

}  // namespace kv::azure::tokens
