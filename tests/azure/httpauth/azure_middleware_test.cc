/*
 * Tests the Azure authentication middleware end to end against a local fake that plays both the
 * token issuer and the called service. The fixture starts a fresh server and log sink for each
 * test, and its helpers build credentials, options and a client around them. A test sends requests
 * through that client, then reads back what the fake received, which token it had issued and what
 * was logged. Since the fake's request list and the sink accumulate, tests that loop over cases
 * clear what they inspect before each case.
 */
#include "azure/httpauth/azure_middleware.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "azure/tokens/token_cache.h"
#include "azure/tokens/user_context.h"
#include "fakeazure/certs.h"
#include "fakeazure/entra.h"
#include "fakeazure/server.h"
#include "sdk/crypto/crypto.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/transport.h"
#include "tests/support/log_capture.h"

namespace kv::azure::httpauth {
namespace {

namespace http = sdk::httpclient;
namespace cred = credentials;

constexpr char kTenant[] = "tenant-one";
constexpr char kClient[] = "app-one";
constexpr char kSecret[] = "Sup3r-s3cret-value";

// Runs during static initialization, before any test can open a TLS connection. SSL_CERT_FILE is
// the variable OpenSSL reads for its default CA file, and the final 1 overwrites a value already
// set in the environment.
const bool kTrustFakeCA = [] {
  setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
  return true;
}();

class AzureMiddlewareTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from SetUp on failure, so server_ is not filled from a failed start.
  void SetUp() override {
    auto s = fakeazure::Server::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // The tenant, client ID and secret must match those in Credentials(), or the token request is
    // refused.
    server_->entra().AddApp({kTenant, kClient, kSecret, "", {}});
    server_->Route("GET", "/subscriptions", [](fakeazure::Call& c) { fakeazure::ReplyJSON(c.res, 200, R"({"value":[]})"); });
    sink_ = std::make_shared<kv::test::LogCapture>();
  }

  // Authority points at the fake, so tokens are requested there although the cloud is set to
  // public Azure. Passing another secret is how a test provokes a token failure.
  cred::CredentialsPtr Credentials(std::string secret = kSecret) const {
    auto c = std::make_shared<cred::AzureClientSecretCredentials>();
    c->AzureCloud = settings::kAzurePublic;
    c->Authority = server_->BaseURL() + "/";
    c->TenantId = kTenant;
    c->ClientId = kClient;
    c->ClientSecret = std::move(secret);
    return c;
  }

  // Each call makes a new token cache, so clients built from separate calls cannot reuse each
  // other's tokens. Tests change single fields of the returned copy to set up their case.
  AuthOptions Auth() const {
    AuthOptions o;
    o.Scopes = {server_->BaseURL() + "/.default"};
    o.AllowUserIdentity = true;
    o.RateLimitSession = true;
    o.TokenOptions.cache = tokens::NewConcurrentTokenCache();
    // A transport of this test: its kept-alive connections to the fake end
    // with the test, before the fake stops.
    auto transport = http::Transport::New(http::PlainTransportOptions());
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
    // return void.
    EXPECT_TRUE(transport);
    o.TokenOptions.entra.http = (*transport)->AsNext();
    auto list = Allowlist::New({server_->BaseURL(), "https://*.localhost"});
    EXPECT_TRUE(list);
    o.Endpoints = *list;
    return o;
  }

  // Takes the options by value and appends the middleware, so headers or middlewares a test has
  // put there are kept. The middleware logs to sink_, which is where the log checks look.
  http::ClientPtr Client(AuthOptions auth, cred::CredentialsPtr credentials, http::Options o = {}) {
    o.Middlewares.push_back(AzureMiddleware(std::move(auth), std::move(credentials), sdk::log::Logger(sink_)));
    auto c = http::NewProvider()->New(o);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  Result<http::Response> Get(const http::Client& client, const std::string& url,
                             const Context& ctx = Context::Background()) {
    http::Request req;
    req.url = url;
    return client.Do(ctx, req);
  }

  // Looks at the lines captured so far, so call it after the requests under test.
  void ExpectNoSecretLogged() {
    for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }

  std::unique_ptr<fakeazure::Server> server_;
  std::shared_ptr<kv::test::LogCapture> sink_;
};

TEST_F(AzureMiddlewareTest, SendsTheBearerTokenOfTheScopes) {
  auto client = Client(Auth(), Credentials());
  auto r = Get(*client, server_->BaseURL() + "/subscriptions");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto got = server_->RequestsTo("/subscriptions");
  ASSERT_EQ(got.size(), 1u);
  const std::string auth = got[0].header.Get("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer ")) << auth;
  // Dropping the 7 characters of "Bearer " leaves the bare token, which the fake maps back to the
  // client and scope it was issued for.
  auto issued = server_->entra().Lookup(auth.substr(7));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->client_id, kClient);
  EXPECT_EQ(issued->scope, server_->BaseURL() + "/.default");
  ExpectNoSecretLogged();
}

TEST_F(AzureMiddlewareTest, CustomAuthorizationHeaderReplacesTheToken) {
  http::Options o;
  o.Header.Add("Authorization", "Custom value");
  auto client = Client(Auth(), Credentials(), o);
  ASSERT_TRUE(Get(*client, server_->BaseURL() + "/subscriptions"));
  auto got = server_->RequestsTo("/subscriptions");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.Get("Authorization"), "Custom value");
  // One token is still issued: the configured header wins on the outgoing request, but it does not
  // prevent the token from being fetched.
  EXPECT_EQ(server_->entra().IssuedCount("entra"), 1);
}

// Each case must fail with its exact message and leave the fake without a request. A well-formed
// URL that is refused is reported as scheme, host and port only, so "?x=1" and the path are
// missing from the first message, while a relative or opaque URL is quoted whole.
TEST_F(AzureMiddlewareTest, RefusedRequestsSendNothing) {
  const std::string port = std::to_string(server_->Port());
  struct Case {
    std::string name;
    AuthOptions auth;
    cred::CredentialsPtr credentials;
    std::string url;
    std::string want;
  };
  AuthOptions no_scopes = Auth();
  no_scopes.Scopes.clear();
  auto password = std::make_shared<cred::AzureEntraPasswordCredentials>();
  password->Password = kSecret;
  std::vector<Case> cases = {
      {"host outside the list", Auth(), Credentials(), "https://127.0.0.1:" + port + "/subscriptions?x=1",
       "request to endpoint 'https://127.0.0.1:" + port + "' is not allowed by the datasource"},
      {"other scheme", Auth(), Credentials(), "http://localhost:" + port + "/subscriptions",
       "request to endpoint 'http://localhost:" + port + "' is not allowed by the datasource"},
      {"relative URL", Auth(), Credentials(), "/subscriptions",
       "request to invalid endpoint '/subscriptions' is not allowed by the datasource"},
      {"opaque URL", Auth(), Credentials(), "https:localhost/subscriptions",
       "request to invalid endpoint 'https:localhost/subscriptions' is not allowed by the datasource"},
      {"no scopes", no_scopes, Credentials(), server_->BaseURL() + "/subscriptions",
       "invalid Azure configuration: scopes not configured"},
      {"unusable credentials", Auth(), password, server_->BaseURL() + "/subscriptions",
       "invalid Azure configuration: credentials of type 'ad-password' not supported by Azure authentication "
       "provider"},
  };
  for (auto& c : cases) {
    server_->ClearRequests();
    // The options are moved out of the case, which is why the loop takes it by non-const
    // reference.
    auto client = Client(std::move(c.auth), c.credentials);
    auto r = Get(*client, c.url);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_TRUE(server_->Requests().empty()) << c.name << ": the fake received " << server_->Requests().size();
  }
}

// A host that passed once passes again without a full parse: the URLs
// after it, on the same host, are judged as they would be on their own.
TEST_F(AzureMiddlewareTest, AnAllowedHostStillChecksEachURL) {
  auto client = Client(Auth(), Credentials());
  const std::string base = server_->BaseURL();
  // This first request makes the host one that has already passed; the cases below must go through
  // the same client to meet that state.
  ASSERT_TRUE(Get(*client, base + "/subscriptions"));
  // A bad escape such as "%zz" is refused in the path but let through in the query and fragment,
  // whereas the control bytes 0x01 and 0x7f are refused in the query as well. The last case shows
  // that earlier refusals do not block the host.
  const struct {
    std::string url;
    bool sent;
  } cases[] = {
      {base + "/subscriptions?api-version=1", true},
      {base + "/subscriptions%zz", false},
      {base + "/subscriptions?filter=%zz", true},  // the query's escapes are not checked
      {base + "/subscriptions#%zz", true},
      {base + "/subscriptions\x01", false},
      {base + "/subscriptions?x=\x7f", false},
      {base + "/subscriptions", true},
  };
  for (const auto& c : cases) {
    server_->ClearRequests();
    auto r = Get(*client, c.url);
    if (!c.sent) {
      ASSERT_FALSE(r) << testing::PrintToString(c.url);
      EXPECT_EQ(r.error().Message(), "request to invalid endpoint '" + c.url + "' is not allowed by the datasource");
      EXPECT_TRUE(server_->Requests().empty());
      continue;
    }
    // The fake may refuse a URL the middleware lets through; only what was
    // sent matters here.
    EXPECT_FALSE(server_->Requests().empty()) << testing::PrintToString(c.url)
                                              << (r ? "" : ": " + r.error().Message());
  }
}

TEST_F(AzureMiddlewareTest, TokenFailureStopsTheRequest) {
  // The wrong secret contains the real one, so searching for kSecret also finds a leak of the
  // value actually sent.
  auto client = Client(Auth(), Credentials("wrong-" + std::string(kSecret)));
  auto r = Get(*client, server_->BaseURL() + "/subscriptions");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to retrieve Azure access token: ")) << r.error().Message();
  EXPECT_EQ(r.error().Message().find(kSecret), std::string::npos);
  // Narrowed to this path because the token attempt itself goes to the same server.
  EXPECT_TRUE(server_->RequestsTo("/subscriptions").empty());
  ExpectNoSecretLogged();
}

TEST_F(AzureMiddlewareTest, RateLimitSessionPerUser) {
  auto client = Client(Auth(), Credentials());
  // Without a login the context still holds a CurrentUserContext, only with no User in it; that
  // differs from the plain background context in the last call.
  auto as = [](std::optional<std::string> login) {
    tokens::CurrentUserContext u;
    if (login) u.User = sdk::backend::User{.Login = *login};
    return tokens::WithCurrentUser(Context::Background(), u);
  };
  const std::vector<std::pair<std::string, Context>> calls = {
      {"alice", as("alice")}, {"alice again", as("alice")}, {"bob", as("bob")},
      {"context without user", as(std::nullopt)}, {"no context", Context::Background()},
  };
  for (const auto& [name, ctx] : calls) ASSERT_TRUE(Get(*client, server_->BaseURL() + "/subscriptions", ctx)) << name;
  auto got = server_->RequestsTo("/subscriptions");
  // The checks below pair got[i] with calls[i], so the counts have to match first.
  ASSERT_EQ(got.size(), calls.size());
  const std::string alice = got[0].header.Get("X-Ms-Ratelimit-Id");
  // URL-safe Base64 of a SHA-256 digest, with padding; not the bare login's digest.
  EXPECT_EQ(alice.size(), 44u);
  // A digest of 32 bytes is ten groups of 3 plus 2 left over: 11 groups of 4 characters make 44,
  // the last ending in one "=".
  EXPECT_TRUE(alice.ends_with("="));
  EXPECT_EQ(alice.find_first_of("+/"), std::string::npos);
  EXPECT_NE(alice, sdk::crypto::Base64URLEncode(sdk::crypto::Sha256("alice"), true));
  EXPECT_EQ(got[1].header.Get("X-Ms-Ratelimit-Id"), alice);
  EXPECT_NE(got[2].header.Get("X-Ms-Ratelimit-Id"), alice);
  // An absent header would also differ from alice's value, so the inequality alone would not prove
  // that bob has an ID.
  EXPECT_FALSE(got[2].header.Get("X-Ms-Ratelimit-Id").empty());
  // Has() rather than an empty Get(), since the header must not be sent at all without a user.
  EXPECT_FALSE(got[3].header.Has("X-Ms-Ratelimit-Id"));
  EXPECT_FALSE(got[4].header.Has("X-Ms-Ratelimit-Id"));
}

// A resolver's scopes replace the configured ones; an error or an empty list falls back to them
// with a warning, and the request still succeeds.
TEST_F(AzureMiddlewareTest, ScopeResolverFallsBack) {
  struct Case {
    std::string name;
    ScopeResolver resolver;
    std::string want_scope;
    std::string want_log;
  };
  const std::string configured = server_->BaseURL() + "/.default";
  const std::vector<Case> cases = {
      {"resolved", [](const Context&, const http::Request&) { return Result<std::vector<std::string>>({"api://other/.default"}); },
       "api://other/.default", ""},
      {"resolver error",
       [](const Context&, const http::Request&) { return Result<std::vector<std::string>>(Fail("no idea")); },
       configured, R"("@message":"failed to resolve scopes, falling back to default scopes")"},
      {"nothing resolved", [](const Context&, const http::Request&) { return Result<std::vector<std::string>>({}); },
       configured, R"("@message":"scope resolver returned no scopes, falling back to default scopes")"},
  };
  for (const auto& c : cases) {
    server_->ClearRequests();
    sink_->Clear();
    // A new Auth() brings an empty token cache, so the scope checked below belongs to a token
    // fetched in this case.
    AuthOptions auth = Auth();
    auth.Resolver = c.resolver;
    auto client = Client(std::move(auth), Credentials());
    ASSERT_TRUE(Get(*client, server_->BaseURL() + "/subscriptions")) << c.name;
    auto got = server_->RequestsTo("/subscriptions");
    ASSERT_EQ(got.size(), 1u) << c.name;
    auto issued = server_->entra().Lookup(got[0].header.Get("Authorization").substr(7));
    ASSERT_TRUE(issued) << c.name;
    // The scope is read from the fake's record of the issued token, which shows what was really
    // requested.
    EXPECT_EQ(issued->scope, c.want_scope) << c.name;
    const auto lines = sink_->Lines();
    if (c.want_log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      // Exactly one line is expected, so a fallback that warned twice would fail here.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find(c.want_log), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(R"("@level":"warn")"), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
}  // namespace kv::azure::httpauth
