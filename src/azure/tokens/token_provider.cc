/*
 * Turns Azure settings and a datasource's credentials into a provider that hands out access
 * tokens. NewAzureAccessTokenProvider picks a token retriever by the kind of credentials, after
 * checking the settings switches some kinds need, and wraps it in one of two providers. The
 * service provider keeps one retriever for its whole life. The user provider chooses one on each
 * request from the user in the request context, so that user must be attached to the context
 * beforehand. Both ask the token cache, handing it the retriever and the scopes, and do not call a
 * retriever directly.
 */
#include "azure/tokens/token_provider.h"

#include "azure/settings/clouds.h"
#include "azure/settings/read_settings.h"
#include "azure/tokens/jwt.h"
#include "azure/tokens/service_retrievers.h"
#include "azure/tokens/token_client.h"
#include "azure/tokens/user_context.h"
#include "azure/tokens/user_retrievers.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/crypto/crypto.h"

namespace kv::azure::tokens {

namespace {

namespace cred = credentials;
using settings::AzureSettings;

// Serves credentials that do not depend on who is signed in: the same retriever goes to the cache
// on each call, and the context is passed through unread.
class ServiceTokenProvider : public AzureTokenProvider {
 public:
  ServiceTokenProvider(TokenCachePtr cache, TokenRetrieverPtr retriever)
      : cache_(std::move(cache)), retriever_(std::move(retriever)) {}

  Result<std::string> GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) override {
    return cache_->GetAccessToken(ctx, retriever_, scopes);
  }

 private:
  TokenCachePtr cache_;
  TokenRetrieverPtr retriever_;
};

// Serves current-user credentials. The cache, the client and the fallback are shared by its
// requests, while the retriever that carries a user's identity is made anew for each request and
// not stored here, so one user's identity cannot leak into another's call.
class UserTokenProvider : public AzureTokenProvider {
 public:
  UserTokenProvider(TokenCachePtr cache, TokenClientPtr client, bool username_assertion, TokenRetrieverPtr fallback)
      : cache_(std::move(cache)),
        client_(std::move(client)),
        username_assertion_(username_assertion),
        fallback_(std::move(fallback)) {}

  Result<std::string> GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) override {
    // Settings are read again from the request context, apart from those the provider was built
    // with, so the fallback switch below follows the current request.
    auto current = settings::ReadSettings(ctx);
    if (!current) return Fail("error reading azure settings: " + current.error().Message());
    const CurrentUserContext* user = GetCurrentUser(ctx);
    if (!user) return Fail("user context not configured");

    // With ID forwarding on, a user without a Korvane ID token counts as a service request, just
    // like a missing user. With it off, an empty token says nothing about the caller, and the
    // request goes on as the user's.
    const bool id_forwarding = sdk::config::KorvaneConfigFromContext(ctx).GetFeatureToggles().IsEnabled("idForwarding");
    if (!user->User || (user->KorvaneIdToken.empty() && id_forwarding)) {
      // A request on behalf of the service (alerting, background work).
      if (current->UserIdentityFallbackCredentialsEnabled && fallback_) {
        // Needs both the switch in the request's settings and a retriever built at construction;
        // fallback_ is null when the credentials had no usable service credentials or the switch
        // was off at that time.
        return cache_->GetAccessToken(ctx, fallback_, scopes);
      }
      return Fail("fallback credentials not enabled");
    }
    // The sign-in method is checked when a Korvane ID token is there to tell it; an empty one gets
    // this far only with ID forwarding off.
    if (!user->KorvaneIdToken.empty()) {
      auto claims = DecodeJWTClaims(user->KorvaneIdToken);
      if (!claims) return Fail("failed to decode user jwt: " + claims.error().Message());
      // A missing or non-string claim becomes an empty string, which matches neither accepted
      // method and so is refused.
      const auto it = claims->find("authenticatedBy");
      const std::string by = it != claims->end() && it->is_string() ? it->get<std::string>() : "";
      if (by != "oauth_azuread" && by != "authproxy") return Fail("user is not authenticated with Azure AD");
    }
    // The login goes into the retriever's cache key, so an empty one must be stopped here: users
    // without a login would otherwise share one key.
    const std::string& login = user->User->Login;
    if (login.empty()) {
      return Fail(Error::Wrap("user identity authentication only possible in context of a Korvane user",
                              Error::New("request not associated with a Korvane user")));
    }
    // A new retriever per request still finds earlier cache entries, because its key is built from
    // the login and not from the object. For login "ann" the key starts with
    // "currentuser|username|ann|" or "currentuser|idtoken|ann|".
    TokenRetrieverPtr retriever;
    if (username_assertion_) {
      retriever = std::make_shared<UsernameTokenRetriever>(client_, login);
    } else {
      // Only the on-behalf-of exchange needs the Entra ID token; the username branch works without
      // it.
      if (user->IdToken.empty()) {
        return Fail(
            "user identity authentication not possible because there's no ID token associated with the Korvane user");
      }
      retriever = std::make_shared<OnBehalfOfTokenRetriever>(client_, login, user->IdToken);
    }
    auto token = cache_->GetAccessToken(ctx, retriever, scopes);
    // The login is added to the message and the cause is kept wrapped inside.
    if (!token) return Fail(Error::Wrap("unable to acquire access token for user '" + login + "'", token.error()));
    return token;
  }

 private:
  TokenCachePtr cache_;
  TokenClientPtr client_;
  bool username_assertion_;
  TokenRetrieverPtr fallback_;
};

// An authority given in the credentials wins, and the cloud name is then not looked up at all, so
// even an unknown cloud does no harm. Otherwise the authority is that of the named cloud, and a
// failed lookup is returned to the caller.
Result<std::string> authorityOf(const AzureSettings& s, const std::string& authority, const std::string& cloud) {
  if (!authority.empty()) return authority;
  auto c = settings::GetCloud(s, cloud);
  if (!c) return Fail(c.error());
  return c->AadAuthority;
}

// Fails only when the authority cannot be resolved; the tenant, client ID and secret are handed on
// unchecked.
Result<TokenRetrieverPtr> clientSecretRetriever(const AzureSettings& s, const cred::AzureClientSecretCredentials& c,
                                                const TokenProviderOptions& o) {
  auto authority = authorityOf(s, c.Authority, c.AzureCloud);
  if (!authority) return Fail(authority.error());
  return TokenRetrieverPtr(
      std::make_shared<ClientSecretTokenRetriever>(*authority, c.TenantId, c.ClientId, c.ClientSecret, o.entra));
}

Result<TokenRetrieverPtr> clientCertificateRetriever(const AzureSettings& s,
                                                     const cred::AzureClientCertificateCredentials& c,
                                                     const TokenProviderOptions& o) {
  auto authority = authorityOf(s, c.Authority, c.AzureCloud);
  if (!authority) return Fail(authority.error());
  return TokenRetrieverPtr(std::make_shared<ClientCertificateTokenRetriever>(
      *authority, c.TenantId, c.ClientId, c.CertificateFormat, c.ClientCertificate, c.PrivateKey,
      c.CertificatePassword, o.entra));
}

// Nothing here can fail, so it returns a plain pointer instead of a Result. The client ID of the
// credentials goes before the host's, and when both are empty an empty ID is passed on.
TokenRetrieverPtr managedIdentityRetriever(const AzureSettings& s, const cred::AzureManagedIdentityCredentials& c,
                                           const TokenProviderOptions& o) {
  const std::string client_id = c.ClientId.empty() ? s.ManagedIdentityClientId : c.ClientId;
  return std::make_shared<ManagedIdentityTokenRetriever>(client_id, o.entra);
}

// Builds a retriever whose client assertion comes from an HTTP endpoint instead of a token file.
// Tenant and client are each defaulted separately, so credentials naming just a client still take
// the host's tenant.
Result<TokenRetrieverPtr> inMemoryWorkloadIdentityRetriever(const AzureSettings& s,
                                                            const cred::AzureWorkloadIdentityCredentials& c,
                                                            const TokenProviderOptions& o) {
  if (!s.WorkloadIdentitySettings) return Fail("workload identity settings are not available");
  const auto& wi = *s.WorkloadIdentitySettings;
  const std::string tenant = c.TenantId.empty() ? wi.TenantId : c.TenantId;
  const std::string client = c.ClientId.empty() ? wi.ClientId : c.ClientId;
  // Checked after the defaults are applied, so this fails only if neither the credentials nor the
  // host settings give a value.
  if (tenant.empty() || client.empty()) return Fail("workload identity in memory requires a tenant ID and a client ID");
  auto http = NewAssertionHTTPClient();
  if (!http) return Fail(http.error());
  // A configured token file takes precedence over a token given directly, and the caller_hash
  // choice below must follow the same test, or it would describe a different caller than the
  // provider uses.
  Result<AssertionProviderPtr> provider =
      wi.AssertionCallerTokenFile.empty()
          ? NewHTTPAssertionProvider(wi.AssertionURL, wi.AssertionCallerToken, wi.StackID, *http)
          : NewHTTPAssertionProviderWithTokenFile(wi.AssertionURL, wi.AssertionCallerTokenFile, wi.StackID, *http);
  if (!provider) return Fail(provider.error());
  // Stands for the caller without passing on the token itself: a direct token is hashed, a file is
  // named by its path. A new token written to the same file therefore leaves this value unchanged.
  const std::string caller_hash = wi.AssertionCallerTokenFile.empty()
                                      ? sdk::crypto::Sha256Hex(wi.AssertionCallerToken)
                                      : "file:" + wi.AssertionCallerTokenFile;
  return TokenRetrieverPtr(std::make_shared<WorkloadIdentityInMemoryTokenRetriever>(
      tenant, client, *provider, wi.AssertionURL, caller_hash, wi.StackID, o.entra));
}

// The in-memory setting chooses the assertion endpoint; otherwise a token file is used. Unlike the
// in-memory path, this one accepts an empty tenant, client or file and leaves them to the
// retriever.
Result<TokenRetrieverPtr> workloadIdentityRetriever(const AzureSettings& s,
                                                    const cred::AzureWorkloadIdentityCredentials& c,
                                                    const TokenProviderOptions& o) {
  if (s.WorkloadIdentitySettings && s.WorkloadIdentitySettings->InMemory) {
    return inMemoryWorkloadIdentityRetriever(s, c, o);
  }
  std::string tenant = c.TenantId, client = c.ClientId, file;
  if (s.WorkloadIdentitySettings) {
    if (tenant.empty()) tenant = s.WorkloadIdentitySettings->TenantId;
    if (client.empty()) client = s.WorkloadIdentitySettings->ClientId;
    file = s.WorkloadIdentitySettings->TokenFile;
  }
  return TokenRetrieverPtr(std::make_shared<WorkloadIdentityTokenRetriever>(tenant, client, file, o.entra));
}

// The retriever of the fallback (service) credentials of current-user
// credentials; none for kinds that cannot serve.
Result<TokenRetrieverPtr> fallbackRetriever(const AzureSettings& s, const cred::CredentialsPtr& c,
                                            const TokenProviderOptions& o) {
  // User-bound kinds are refused first: a fallback runs where there may be no user, so it cannot
  // depend on one.
  const std::string_view kind = c->AzureAuthType();
  if (kind == cred::kAzureAuthCurrentUserIdentity || kind == cred::kAzureAuthClientSecretObo) {
    return Fail("user identity authentication not valid for fallback credentials");
  }
  if (const auto* wi = cred::As<cred::AzureWorkloadIdentityCredentials>(c)) return workloadIdentityRetriever(s, *wi, o);
  if (const auto* cc = cred::As<cred::AzureClientCertificateCredentials>(c)) return clientCertificateRetriever(s, *cc, o);
  if (const auto* cs = cred::As<cred::AzureClientSecretCredentials>(c)) return clientSecretRetriever(s, *cs, o);
  if (const auto* mi = cred::As<cred::AzureManagedIdentityCredentials>(c)) return managedIdentityRetriever(s, *mi, o);
  // A null retriever is a success here, not an error: the provider is still built, and a request
  // that needs the fallback fails later with "fallback credentials not enabled".
  return TokenRetrieverPtr();
}

AzureTokenProviderPtr serviceProvider(const TokenProviderOptions& o, TokenRetrieverPtr retriever) {
  return std::make_shared<ServiceTokenProvider>(o.cache, std::move(retriever));
}

}  // namespace

// Tries the credential types one after another and fails on the first unmet condition, so a
// configuration error shows up when the provider is made and not at the first token request.
// Building it asks for no token.
Result<AzureTokenProviderPtr> NewAzureAccessTokenProvider(const settings::AzureSettings* settings,
                                                          const cred::CredentialsPtr& credentials,
                                                          bool user_identity_supported, TokenProviderOptions o) {
  if (!settings) return Fail("parameter 'settings' cannot be nil");
  if (!credentials) return Fail("parameter 'credentials' cannot be nil");
  // The options were taken by value, so filling in the default cache does not touch the caller's
  // copy.
  if (!o.cache) o.cache = ProcessTokenCache();
  const AzureSettings& s = *settings;
  const std::string kind(credentials->AzureAuthType());

  if (const auto* cs = cred::As<cred::AzureClientSecretCredentials>(credentials)) {
    auto r = clientSecretRetriever(s, *cs, o);
    if (!r) return Fail(r.error());
    return serviceProvider(o, *r);
  }
  if (const auto* cc = cred::As<cred::AzureClientCertificateCredentials>(credentials)) {
    auto r = clientCertificateRetriever(s, *cc, o);
    if (!r) return Fail(r.error());
    return serviceProvider(o, *r);
  }
  if (const auto* mi = cred::As<cred::AzureManagedIdentityCredentials>(credentials)) {
    if (!s.ManagedIdentityEnabled) return Fail("managed identity authentication is not enabled in Korvane config");
    return serviceProvider(o, managedIdentityRetriever(s, *mi, o));
  }
  if (const auto* wi = cred::As<cred::AzureWorkloadIdentityCredentials>(credentials)) {
    if (!s.WorkloadIdentityEnabled) return Fail("workload identity authentication is not enabled in Korvane config");
    auto r = workloadIdentityRetriever(s, *wi, o);
    if (!r) return Fail(r.error());
    return serviceProvider(o, *r);
  }
  if (const auto* cu = cred::As<cred::AadCurrentUserCredentials>(credentials)) {
    if (!user_identity_supported) return Fail("user identity authentication is not supported by this datasource");
    if (!s.UserIdentityEnabled) return Fail("user identity authentication is not enabled in Korvane config");
    // Enabled user identity without endpoint settings cannot exchange anything.
    if (!s.UserIdentityTokenEndpoint) return Fail("user identity token endpoint is not configured in Korvane config");
    TokenRetrieverPtr fallback;
    // All three must hold: the credentials turn the fallback on, they contain service credentials,
    // and the host allows it. If one is missing, the provider is made without a fallback.
    if (cu->ServiceCredentialsEnabled && cu->ServiceCredentials && s.UserIdentityFallbackCredentialsEnabled) {
      auto r = fallbackRetriever(s, cu->ServiceCredentials, o);
      // Unusable fallback credentials fail the whole provider, even though requests with a user
      // would not need them.
      if (!r) return Fail(r.error());
      fallback = *r;
    }
    // One client is made per provider and shared by the retrievers of its requests.
    auto client = NewTokenClient(*s.UserIdentityTokenEndpoint, o.user_token_http, o.entra);
    return AzureTokenProviderPtr(std::make_shared<UserTokenProvider>(
        o.cache, std::move(client), s.UserIdentityTokenEndpoint->UsernameAssertion, std::move(fallback)));
  }
  return Fail("credentials of type '" + kind + "' not supported by Azure authentication provider");
}

}  // namespace kv::azure::tokens
