#pragma once
// Access tokens for the Azure requests of a datasource: a provider made from
// the host's Azure settings and the datasource's credentials. Service
// credentials get their tokens from Entra ID; current-user credentials
// exchange the signed-in user's identity at the user-identity token endpoint
// and may fall back to service credentials for requests without a user.
// Tokens are shared through the process-wide token cache.
#include <memory>
#include <string>
#include <vector>

#include "azure/credentials/azure_credentials.h"
#include "azure/settings/azure_settings.h"
#include "azure/tokens/entra_client.h"
#include "azure/tokens/token_cache.h"

namespace kv::azure::tokens {

class AzureTokenProvider {
 public:
  virtual ~AzureTokenProvider() = default;
  virtual Result<std::string> GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) = 0;
};
using AzureTokenProviderPtr = std::shared_ptr<AzureTokenProvider>;

// What a provider uses besides settings and credentials; the defaults are
// the process-wide cache and the plain transport.
struct TokenProviderOptions {
  TokenCachePtr cache;
  EntraClientOptions entra;
  sdk::httpclient::Next user_token_http;  // client of the user-identity token endpoint
};

Result<AzureTokenProviderPtr> NewAzureAccessTokenProvider(const settings::AzureSettings* settings,
                                                          const credentials::CredentialsPtr& credentials,
                                                          bool user_identity_supported,
                                                          TokenProviderOptions options = {});

}  // namespace kv::azure::tokens
