#pragma once
// Our OAuth 2.0 client for Microsoft Entra ID: the platform credentials that
// the service token retrievers build. Each obtains a token and its expiry
// for a list of scopes; caching is left to the token cache.
//
// - client secret and client certificate: the client-credentials grant at
//   "<authority><tenant>/oauth2/v2.0/token", authenticated by the secret or by
//   a JWT signed with the certificate's key;
// - client assertion: the same grant with an assertion from a callback
//   (workload identity from a file or from the assertion service);
// - managed identity: the App Service identity endpoint when
//   IDENTITY_ENDPOINT and IDENTITY_HEADER are set, else the instance metadata
//   endpoint (its host from AZURE_POD_IDENTITY_AUTHORITY_HOST when set).
//
// Transport failures and refusals of Entra ID are downstream errors; an
// Entra ID error answer keeps its JSON body, on one line, in the message.
#include <functional>
#include <string>

#include "azure/tokens/access_token.h"
#include "azure/tokens/client_certificate.h"
#include "base/env.h"
#include "sdk/httpclient/http.h"

namespace kv::azure::tokens {

inline constexpr char kPublicCloudAuthority[] = "https://login.microsoftonline.com/";
inline constexpr char kClientAssertionType[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

struct EntraClientOptions {
  sdk::httpclient::Next http;  // default: the process-wide plain transport
  base::EnvLookup env;         // default: the process environment
  NowFunc now;                 // default: the system clock
};

// Produces a client assertion for one token request.
using AssertionFunc = std::function<Result<std::string>(const Context&)>;

Result<TokenCredentialPtr> NewClientSecretCredential(const std::string& authority, const std::string& tenant_id,
                                                     const std::string& client_id, const std::string& secret,
                                                     EntraClientOptions options = {});
Result<TokenCredentialPtr> NewClientCertificateCredential(const std::string& authority, const std::string& tenant_id,
                                                          const std::string& client_id, ClientCertificatePtr certificate,
                                                          EntraClientOptions options = {});
// Authority from AZURE_AUTHORITY_HOST, else the public cloud's.
Result<TokenCredentialPtr> NewClientAssertionCredential(const std::string& tenant_id, const std::string& client_id,
                                                        AssertionFunc assertion, EntraClientOptions options = {});
// Empty values fall back to AZURE_TENANT_ID, AZURE_CLIENT_ID and
// AZURE_FEDERATED_TOKEN_FILE; the authority to AZURE_AUTHORITY_HOST.
Result<TokenCredentialPtr> NewWorkloadIdentityCredential(const std::string& tenant_id, const std::string& client_id,
                                                         const std::string& token_file, EntraClientOptions options = {});
// User-assigned when `client_id` is set, else the system-assigned identity.
Result<TokenCredentialPtr> NewManagedIdentityCredential(const std::string& client_id, EntraClientOptions options = {});

}  // namespace kv::azure::tokens
