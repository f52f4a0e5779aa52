/*
 * Follows access token providers from settings and credentials to the tokens that a fake Azure
 * server issues. Some mistakes are refused when a provider is created, others appear at the first
 * token request, and the tests keep the two apart. Providers take their cache from the fixture
 * through Opts(), so tests can show sharing between providers or start with an empty cache. For
 * user identity, the same host configuration goes into the provider's settings and the request
 * context, and the token's issuer tells whether the user or the fallback credentials were used.
 * The last test covers how the user context is read from requests.
 */
#include "azure/tokens/token_provider.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "azure/settings/read_settings.h"
#include "azure/tokens/user_context.h"
#include "fake_azure_fixture.h"
#include "sdk/backend/call_context.h"
#include "sdk/backend/call_info.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/crypto/crypto.h"

namespace kv::azure::tokens {
namespace {

using namespace testing;
namespace cred = credentials;
using fakeazure::Fault;
using settings::AzureSettings;

const std::vector<std::string> kScopes = {"https://management.azure.com/.default"};
constexpr char kHostApp[] = "korvane-app";
constexpr char kHostSecret[] = "user-endpoint-secret";

// Builds a token of the usual three parts. The last one is a fixed text, not computed from the
// claims, so such a token serves only code that reads the claims without verifying a signature.
std::string jwt(const nlohmann::json& claims) {
  return sdk::crypto::Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         sdk::crypto::Base64URLEncode(claims.dump()) + ".c2ln";
}

// The credential type has to be written at the call, as it cannot be deduced from a lambda passed
// for a std::function. It also gives the type to the auto& parameter of that lambda.
template <typename T>
cred::CredentialsPtr make(std::function<void(T&)> fill) {
  auto c = std::make_shared<T>();
  fill(*c);
  return c;
}

class TokenProviderTest : public FakeAzureTest {
 protected:
  void SetUp() override {
    FakeAzureTest::SetUp();
    RegisterSecret(kHostSecret);
    // No managed identity and no audience are set, so the host application identifies itself with
    // its secret in these tests.
    server().entra().SetUserTokenEndpoint({kHostApp, kHostSecret, "", "", 3600});
  }

  TokenProviderOptions Opts() const {
    TokenProviderOptions o;
    // Takes the cache pointer as it is now. A test that replaces cache_ must do so before it
    // creates the provider, or the provider keeps using the old cache.
    o.cache = cache_;
    o.entra = Options();
    return o;
  }

  // The parameter allows credentials that differ in nothing but the secret, which is what the
  // cache key test needs.
  cred::CredentialsPtr SecretCreds(std::string secret = kSecret) const {
    return make<cred::AzureClientSecretCredentials>([&](auto& c) {
      c.AzureCloud = settings::kAzurePublic;
      c.Authority = Authority();
      c.TenantId = kTenant;
      c.ClientId = kSecretClient;
      c.ClientSecret = secret;
    });
  }

  // The host configuration of a call with user identity switched on.
  std::map<std::string, std::string> HostConfig(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> m = {
        {"KVAZPL_USER_IDENTITY_ENABLED", "true"},
        {"KVAZPL_USER_IDENTITY_TOKEN_URL", server().BaseURL() + fakeazure::kUserTokenPath},
        {"KVAZPL_USER_IDENTITY_CLIENT_ID", kHostApp},
        {"KVAZPL_USER_IDENTITY_CLIENT_SECRET", kHostSecret},
    };
    // Extra values are applied last and overwrite the defaults, so a case can also switch a
    // default off.
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  }

  Context CallContext(const std::map<std::string, std::string>& config) const {
    return sdk::config::WithKorvaneConfig(Context::Background(), sdk::config::KorvaneCfg(config));
  }

  // Reads the settings through a call context, as they come from the host, instead of filling the
  // structure by hand. The user credentials carry service credentials as their fallback, by
  // default enabled.
  Result<AzureTokenProviderPtr> UserProvider(const std::map<std::string, std::string>& config, bool fallback = true) {
    auto [s, found] = settings::ReadFromContext(CallContext(config));
    EXPECT_TRUE(found);
    auto creds = make<cred::AadCurrentUserCredentials>([&](auto& c) {
      c.ServiceCredentialsEnabled = fallback;
      c.ServiceCredentials = SecretCreds();
    });
    return NewAzureAccessTokenProvider(&s, creds, true, Opts());
  }

  TokenCachePtr cache_ = NewConcurrentTokenCache();
};

TEST_F(TokenProviderTest, SelectionRefusals) {
  AzureSettings none;
  // Everything is switched on here, so a refusal with these settings comes from the credentials or
  // from a missing detail, not from a disabled feature.
  AzureSettings all;
  all.ManagedIdentityEnabled = true;
  all.WorkloadIdentityEnabled = true;
  all.UserIdentityEnabled = true;
  all.UserIdentityTokenEndpoint = settings::TokenEndpointSettings{};
  AzureSettings in_memory = all;
  in_memory.WorkloadIdentitySettings = settings::WorkloadIdentitySettings{.InMemory = true};
  // A copy, so the IDs and the URL added below do not reach in_memory, which must stay without IDs
  // for its own case.
  AzureSettings in_memory_http = in_memory;
  in_memory_http.WorkloadIdentitySettings->TenantId = "t";
  in_memory_http.WorkloadIdentitySettings->ClientId = "c";
  // Once the IDs are present, the check of the URL is reached. The host is not a local one, so
  // plain http is refused.
  in_memory_http.WorkloadIdentitySettings->AssertionURL = "http://tokens.example.com";

  auto msi = make<cred::AzureManagedIdentityCredentials>([](auto&) {});
  auto wi = make<cred::AzureWorkloadIdentityCredentials>([](auto&) {});
  auto user = make<cred::AadCurrentUserCredentials>([](auto&) {});
  auto unknown_cloud = make<cred::AzureClientSecretCredentials>([](auto& c) { c.AzureCloud = "Nowhere"; });
  auto user_with_user_fallback = make<cred::AadCurrentUserCredentials>([&](auto& c) {
    c.ServiceCredentialsEnabled = true;
    c.ServiceCredentials = user;
  });
  AzureSettings fallback_on = all;
  // Without this switch the fallback would not be allowed at all, and the case could not show that
  // user credentials are refused as their own fallback.
  fallback_on.UserIdentityFallbackCredentialsEnabled = true;

  struct Case {
    std::string name;
    // A pointer, so that a case can pass no settings at all.
    const AzureSettings* settings;
    cred::CredentialsPtr creds;
    bool user_supported;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no settings", nullptr, SecretCreds(), true, "parameter 'settings' cannot be nil"},
      {"no credentials", &all, nullptr, true, "parameter 'credentials' cannot be nil"},
      {"managed identity off", &none, msi, true, "managed identity authentication is not enabled in Korvane config"},
      {"workload identity off", &none, wi, true, "workload identity authentication is not enabled in Korvane config"},
      {"user identity unsupported", &all, user, false, "user identity authentication is not supported by this datasource"},
      {"user identity off", &none, user, true, "user identity authentication is not enabled in Korvane config"},
      {"entra password", &all, make<cred::AzureEntraPasswordCredentials>([](auto&) {}), true,
       "credentials of type 'ad-password' not supported by Azure authentication provider"},
      {"on behalf of", &all, make<cred::AzureClientSecretOboCredentials>([](auto&) {}), true,
       "credentials of type 'clientsecret-obo' not supported by Azure authentication provider"},
      {"unknown cloud", &all, unknown_cloud, true, "the Azure cloud 'Nowhere' is not supported"},
      {"in memory without ids", &in_memory, wi, true, "workload identity in memory requires a tenant ID and a client ID"},
      {"in memory over plain http", &in_memory_http, wi, true,
       "invalid workload identity assertion URL: it must use https; http is only allowed for localhost and "
       "host.docker.internal"},
      {"user as fallback", &fallback_on, user_with_user_fallback, true,
       "user identity authentication not valid for fallback credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating the provider is enough to get these errors. No token is requested.
    auto p = NewAzureAccessTokenProvider(c.settings, c.creds, c.user_supported, Opts());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST_F(TokenProviderTest, ServiceCredentialsObtainTokens) {
  AzureSettings s;
  s.ManagedIdentityEnabled = true;
  s.ManagedIdentityClientId = kUserAssignedIdentity;
  s.WorkloadIdentityEnabled = true;
  s.WorkloadIdentitySettings = settings::WorkloadIdentitySettings{
      .TenantId = kTenant, .ClientId = kWorkloadClient, .TokenFile = TempFile("wi", "federated-token-from-file")};
  // Copied before the workload settings are replaced, so the file case keeps its token file and
  // the in-memory case gets none.
  AzureSettings mem = s;
  mem.WorkloadIdentitySettings = settings::WorkloadIdentitySettings{.TenantId = kTenant,
                                                                    .ClientId = kWorkloadClient,
                                                                    .InMemory = true,
                                                                    .AssertionURL = server().BaseURL(),
                                                                    .AssertionCallerToken = kCallerToken,
                                                                    .StackID = "9"};
  auto pem = make<cred::AzureClientCertificateCredentials>([&](auto& c) {
    c.Authority = Authority();
    c.TenantId = kTenant;
    c.ClientId = kCertClient;
    c.CertificateFormat = "pem";
    c.ClientCertificate = cert().cert_pem;
    c.PrivateKey = cert().key_pem;
  });
  auto pfx = make<cred::AzureClientCertificateCredentials>([&](auto& c) {
    c.Authority = Authority();
    c.TenantId = kTenant;
    c.ClientId = kCertClient;
    c.CertificateFormat = "pfx";
    c.ClientCertificate = cert().pfx_base64;
    c.CertificatePassword = kPfxPassword;
  });
  // The managed and workload identity cases pass empty credentials, so the expected client ID can
  // come only from the settings. That makes the ID in the issued token the proof that the settings
  // were used.
  struct Case {
    std::string name;
    const AzureSettings* settings;
    cred::CredentialsPtr creds;
    std::string client_id;
  };
  const std::vector<Case> cases = {
      {"client secret", &s, SecretCreds(), kSecretClient},
      {"PEM certificate", &s, pem, kCertClient},
      {"PKCS#12 certificate", &s, pfx, kCertClient},
      {"managed identity from the settings", &s, make<cred::AzureManagedIdentityCredentials>([](auto&) {}),
       kUserAssignedIdentity},
      {"workload identity from a file", &s, make<cred::AzureWorkloadIdentityCredentials>([](auto&) {}), kWorkloadClient},
      {"workload identity in memory", &mem, make<cred::AzureWorkloadIdentityCredentials>([](auto&) {}), kWorkloadClient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewAzureAccessTokenProvider(c.settings, c.creds, true, Opts());
    ASSERT_TRUE(p) << p.error().Message();
    auto tok = (*p)->GetAccessToken(Context::Background(), kScopes);
    ASSERT_TRUE(tok) << tok.error().Message();
    auto issued = server().entra().Lookup(*tok);
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->client_id, c.client_id);
  }
  // Exactly one assertion was fetched, for stack "9" from the in-memory settings. The file case
  // reads its assertion from disk and adds nothing here.
  EXPECT_EQ(server().entra().AssertionStacks(), std::vector<std::string>{"9"});
}

TEST_F(TokenProviderTest, ProvidersWithEqualCredentialsShareTokens) {
  AzureSettings s;
  // Two providers with separately built but equal credentials, joined by nothing but the cache in
  // Opts().
  auto a = NewAzureAccessTokenProvider(&s, SecretCreds(), true, Opts());
  auto b = NewAzureAccessTokenProvider(&s, SecretCreds(), true, Opts());
  ASSERT_TRUE(a && b);
  auto ta = (*a)->GetAccessToken(Context::Background(), kScopes);
  auto tb = (*b)->GetAccessToken(Context::Background(), kScopes);
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(*ta, *tb);
  // One request for two tokens. Equal token strings alone would not show that the second provider
  // stayed off the network.
  EXPECT_EQ(server().RequestsTo(fakeazure::TenantTokenPath(kTenant)).size(), 1u);

  RegisterSecret("another-secret");
  // If the cache key ignored the secret, this provider would get the token already stored and
  // succeed with a secret that the fake does not accept.
  auto changed = NewAzureAccessTokenProvider(&s, SecretCreds("another-secret"), true, Opts());
  auto tc = (*changed)->GetAccessToken(Context::Background(), kScopes);
  EXPECT_FALSE(tc) << "the fake knows only the first secret";
  EXPECT_EQ(server().RequestsTo(fakeazure::TenantTokenPath(kTenant)).size(), 2u) << "a new secret is a new entry";
}

TEST_F(TokenProviderTest, FailedCertificateParsingIsRetried) {
  AzureSettings s;
  auto bad = make<cred::AzureClientCertificateCredentials>([&](auto& c) {
    c.Authority = Authority();
    c.TenantId = kTenant;
    c.ClientId = kCertClient;
    c.CertificateFormat = "pfx";
    c.ClientCertificate = cert().pfx_base64;
    c.CertificatePassword = "wrong-password";
  });
  auto p = NewAzureAccessTokenProvider(&s, bad, true, Opts());
  ASSERT_TRUE(p) << "the archive is opened on first use";
  // The second pass meets whatever the first left in the cache. It has to report the parse error
  // again instead of treating the entry as ready and going on to the token endpoint.
  for (int i = 0; i < 2; ++i) {
    auto tok = (*p)->GetAccessToken(Context::Background(), kScopes);
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().Message(),
              "ClientCertificateCredential: failed to parse the certificate: the PKCS#12 archive cannot be opened: "
              "wrong password or unsupported format");
  }
  EXPECT_TRUE(server().RequestsTo(fakeazure::TenantTokenPath(kTenant)).empty());
}

TEST_F(TokenProviderTest, UserProviderDecisions) {
  // The host tokens below differ in the authenticatedBy claim. Azure AD and auth proxy logins are
  // let through to the exchange, while another login or a missing claim is refused.
  const std::string azuread = jwt({{"authenticatedBy", "oauth_azuread"}, {"login", "alice"}});
  const std::string authproxy = jwt({{"authenticatedBy", "authproxy"}});
  const std::string ldap = jwt({{"authenticatedBy", "ldap"}});
  const std::string unclaimed = jwt({{"sub", "alice"}});
  const std::string id_token = jwt({{"exp", 4102444800}, {"oid", "alice-oid"}});  // 2100-01-01
  const sdk::backend::User alice{"alice", "Alice", "alice@example.com", "Viewer"};
  // Has a display name but no login, which is not enough to count as a user of the host.
  const sdk::backend::User nameless{"", "Nobody", "", "Viewer"};

  struct Case {
    std::string name;
    std::map<std::string, std::string> config;
    // An empty optional puts no user context into the call, which is an error. An empty
    // CurrentUserContext is a context without a user, as in background work, and leads to the
    // fallback.
    std::optional<CurrentUserContext> user;
    std::string want_error;   // "" for success
    std::string want_issuer;  // who issued the token
  };
  // This toggle decides what a missing host token means. With it, the request uses the fallback
  // credentials. Without it, the user's ID token is still exchanged.
  const auto toggles = std::map<std::string, std::string>{{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "idForwarding"}};
  // Switches the fallback off in the host configuration while the credentials still have it
  // enabled, so the case shows that the host's switch alone is enough to forbid it.
  const auto no_fallback =
      std::map<std::string, std::string>{{"KVAZPL_USER_IDENTITY_FALLBACK_SERVICE_CREDENTIALS_ENABLED", "false"}};
  // With this assertion the user's login is sent instead of an ID token, so the last case succeeds
  // although its ID token is empty.
  const auto username = std::map<std::string, std::string>{{"KVAZPL_USER_IDENTITY_ASSERTION", "username"}};
  // The values of CurrentUserContext are the user, the ID token, the host's own token and the
  // cookies, in that order. Several cases use the same user and ID token, so they differ only in
  // the host token or the configuration.
  const std::vector<Case> cases = {
      {"no user context", {}, std::nullopt, "user context not configured", ""},
      {"no user: fallback", {}, CurrentUserContext{}, "", "entra"},
      {"no user, fallback off", no_fallback, CurrentUserContext{}, "fallback credentials not enabled", ""},
      {"no host ID token with idForwarding", toggles, CurrentUserContext{alice, id_token, "", ""}, "", "entra"},
      {"no host ID token without idForwarding", {}, CurrentUserContext{alice, id_token, "", ""}, "", "user-identity"},
      {"Azure AD user", {}, CurrentUserContext{alice, id_token, azuread, ""}, "", "user-identity"},
      {"auth proxy user", toggles, CurrentUserContext{alice, id_token, authproxy, ""}, "", "user-identity"},
      {"other login", {}, CurrentUserContext{alice, id_token, ldap, ""}, "user is not authenticated with Azure AD", ""},
      {"no claim", {}, CurrentUserContext{alice, id_token, unclaimed, ""}, "user is not authenticated with Azure AD", ""},
      {"malformed host token", {}, CurrentUserContext{alice, id_token, "not-a-jwt", ""},
       "failed to decode user jwt: token contains an invalid number of segments", ""},
      {"user without login", {}, CurrentUserContext{nameless, id_token, azuread, ""},
       "user identity authentication only possible in context of a Korvane user: request not associated with a Korvane "
       "user",
       ""},
      {"no ID token", {}, CurrentUserContext{alice, "", azuread, ""},
       "user identity authentication not possible because there's no ID token associated with the Korvane user", ""},
      {"username assertion", username, CurrentUserContext{alice, "", azuread, ""}, "", "user-identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before UserProvider(), which copies the pointer. With a shared cache, a token from
    // an earlier case could answer a later one and hide a wrong decision.
    cache_ = NewConcurrentTokenCache();
    auto config = HostConfig(c.config);
    auto p = UserProvider(config);
    ASSERT_TRUE(p) << p.error().Message();
    // The request carries the same configuration as the provider, because the settings are read
    // again for a user request.
    Context ctx = CallContext(config);
    if (c.user) ctx = WithCurrentUser(ctx, *c.user);
    auto tok = (*p)->GetAccessToken(ctx, kScopes);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(tok);
      EXPECT_EQ(tok.error().Message(), c.want_error);
      // A failed result holds no token, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(tok) << tok.error().Message();
    auto issued = server().entra().Lookup(*tok);
    ASSERT_TRUE(issued);
    // "entra" means that the service credentials were used, "user-identity" that the user token
    // endpoint issued the token.
    EXPECT_EQ(issued->issuer, c.want_issuer);
    if (c.name == "username assertion") {
      EXPECT_EQ(issued->subject, "user:alice");
    }
  }
}

TEST_F(TokenProviderTest, UserTokenFailuresNameTheUser) {
  auto config = HostConfig();
  auto p = UserProvider(config);
  ASSERT_TRUE(p);
  Fault refused;
  refused.status = 400;
  refused.body = R"({"error":"invalid_grant"})";
  refused.times = 1;
  server().Script(fakeazure::kUserTokenPath, refused);
  // The host token is empty, but idForwarding is off, so the request still goes to the exchange
  // and meets the scripted refusal.
  CurrentUserContext u{sdk::backend::User{"alice", "", "", ""}, jwt({{"exp", 4102444800}}), "", ""};
  auto tok = (*p)->GetAccessToken(WithCurrentUser(CallContext(config), u), kScopes);
  ASSERT_FALSE(tok);
  // The provider puts the user's login in front of the token client's message and leaves the rest
  // as it was.
  EXPECT_EQ(tok.error().Message(),
            "unable to acquire access token for user 'alice': failed to request token: request failed with status 400 "
            "Bad Request, body {\"error\":\"invalid_grant\"}");

  // Settings that cannot be read fail every user request.
  setenv("KVAZPL_MANAGED_IDENTITY_ENABLED", "yes", 1);
  // This context has no host configuration, so the settings come from the environment, where "yes"
  // is not a readable switch.
  auto unreadable = (*p)->GetAccessToken(WithCurrentUser(Context::Background(), u), kScopes);
  // Done before the assertion, because a failed ASSERT leaves the test at once and the variable
  // would then disturb later tests in the same process.
  unsetenv("KVAZPL_MANAGED_IDENTITY_ENABLED");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message().rfind("error reading azure settings: ", 0), 0u) << unreadable.error().Message();
}

TEST_F(TokenProviderTest, IdTokensWithoutExpiryAreExchangedEveryTime) {
  auto config = HostConfig();
  auto p = UserProvider(config);
  ASSERT_TRUE(p);
  struct Case {
    std::string name;
    std::string id_token;
    // Out of three equal requests. The issued tokens last 3600 s, so a count of 3 comes from the
    // ID token's missing expiry and not from an access token running out. With a readable expiry
    // far ahead, the first token serves the other two requests.
    size_t exchanges;
  };
  const std::vector<Case> cases = {
      {"no exp", jwt({{"oid", "1"}}), 3},
      {"not a JWT", "opaque", 3},
      {"exp in the future", jwt({{"exp", 4102444800}}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().ClearRequests();
    // The same user appears in all cases, so an empty cache and a cleared request list keep the
    // counts apart. The provider is created afterwards to pick up the new cache.
    cache_ = NewConcurrentTokenCache();
    auto provider = UserProvider(config);
    CurrentUserContext u{sdk::backend::User{"bob", "", "", ""}, c.id_token, "", ""};
    const Context ctx = WithCurrentUser(CallContext(config), u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*provider)->GetAccessToken(ctx, kScopes));
    EXPECT_EQ(server().RequestsTo(fakeazure::kUserTokenPath).size(), c.exchanges);
  }
}

TEST(UserContext, FromRequests) {
  sdk::backend::QueryDataRequest q;
  q.PluginContext.User = sdk::backend::User{"alice", "Alice", "", "Admin"};
  // In query headers the host's token is found under its name with the prefix "http_", while the
  // user's ID token and the cookies have plain names.
  q.Headers = {{"X-Id-Token", "id-q"}, {"http_X-Korvane-Id", "kid-q"}, {"Cookie", "c=q"}};
  const Context qc = WithUserFromQueryReq(Context::Background(), &q);
  // The pointer refers to data owned by the context, so the context is kept in a variable for as
  // long as the pointer is used.
  const CurrentUserContext* u = GetCurrentUser(qc);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->User->Login, "alice");
  EXPECT_EQ(u->IdToken, "id-q");
  EXPECT_EQ(u->KorvaneIdToken, "kid-q");
  EXPECT_EQ(u->Cookies, "c=q");

  sdk::backend::CallResourceRequest r;
  // Resource requests have a list of values per header, and names match whatever their case. Here
  // the host's token is read without a prefix.
  r.Headers = {{"x-id-token", {"id-r", "second"}}, {"X-Korvane-Id", {"kid-r"}}, {"cookie", {"c=r"}}};
  const Context rc = WithUserFromResourceReq(Context::Background(), &r);  // owns what GetCurrentUser points at
  const CurrentUserContext* ur = GetCurrentUser(rc);
  ASSERT_NE(ur, nullptr);
  // The request names no user, yet the context exists and still carries the tokens.
  EXPECT_FALSE(ur->User);
  EXPECT_EQ(ur->IdToken, "id-r") << "the first value";
  EXPECT_EQ(ur->KorvaneIdToken, "kid-r");
  EXPECT_EQ(ur->Cookies, "c=r");

  sdk::backend::CheckHealthRequest h;
  // Without the "http_" prefix the entry is ignored, so a value under the plain name is not taken
  // for the host's token.
  h.Headers = {{"X-Korvane-Id", "plain entries are not the host token"}};
  const Context hc = WithUserFromHealthCheckReq(Context::Background(), &h);
  const CurrentUserContext* uh = GetCurrentUser(hc);
  ASSERT_NE(uh, nullptr);
  EXPECT_EQ(uh->KorvaneIdToken, "");

  // A null request adds no user context, unlike the health check above, which gives one with an
  // empty host token.
  EXPECT_EQ(GetCurrentUser(WithUserFromQueryReq(Context::Background(), nullptr)), nullptr);
}

}  // namespace
}  // namespace kv::azure::tokens
