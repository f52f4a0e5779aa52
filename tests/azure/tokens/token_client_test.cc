/*
 * Runs the user token client against a fake Azure server and compares the requests it sends and
 * the errors it reports. The fixture registers one host application at the fake user token
 * endpoint, and Endpoint() builds matching client settings that a test then changes in one place.
 * Successful tokens are looked up in the fake to see whom they were issued for. Failures are
 * provoked by wrong settings, by answers scripted on the server, or by an address where nothing
 * listens.
 */
#include "azure/tokens/token_client.h"

#include "azure/tokens/user_context.h"
#include "fake_azure_fixture.h"

namespace kv::azure::tokens {
namespace {

using namespace testing;
using fakeazure::Fault;

constexpr char kHostApp[] = "korvane-app";
constexpr char kHostSecret[] = "user-endpoint-secret";
const std::vector<std::string> kScopes = {"https://management.azure.com/.default"};

class TokenClientTest : public FakeAzureTest {
 protected:
  void SetUp() override {
    FakeAzureTest::SetUp();
    RegisterSecret(kHostSecret);
    // Must agree with what Endpoint() returns, since the fake and the client are configured
    // separately. The last value is the lifetime in seconds that the expiry check relies on.
    server().entra().SetUserTokenEndpoint(
        {kHostApp, kHostSecret, kUserAssignedIdentity, "api://AzureADTokenExchange", 3600});
  }
  // Returns a fresh copy on each call, so a test can spoil one field without touching another
  // case.
  settings::TokenEndpointSettings Endpoint(std::string auth = settings::kClientSecretPost) const {
    settings::TokenEndpointSettings e;
    e.TokenUrl = server().BaseURL() + fakeazure::kUserTokenPath;
    e.ClientAuthentication = std::move(auth);
    e.ClientId = kHostApp;
    e.ClientSecret = kHostSecret;
    e.ManagedIdentityClientId = kUserAssignedIdentity;
    e.FederatedCredentialAudience = "api://AzureADTokenExchange";
    return e;
  }
  // Cookies travel in the user context rather than as an argument of the token call, which is how
  // the client gets them.
  Context UserContext(std::string cookies) const {
    CurrentUserContext u;
    u.User = sdk::backend::User{"alice", "Alice", "alice@example.com", "Viewer"};
    u.Cookies = std::move(cookies);
    return WithCurrentUser(Context::Background(), std::move(u));
  }
};

TEST_F(TokenClientTest, OnBehalfOfWithClientSecret) {
  auto client = NewTokenClient(Endpoint(), {}, Options());
  // Taken before the request, so the expiry can be bounded from below whatever time the call
  // takes. One second less than the 3600 s lifetime is accepted.
  const auto before = std::chrono::system_clock::now();
  auto tok = client->OnBehalfOf(UserContext("a=1;\r\n b=2\n"), "the.id.token", kScopes);
  ASSERT_TRUE(tok) << tok.error().Message();
  auto issued = server().entra().Lookup(tok->Token);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->issuer, "user-identity");
  EXPECT_GE(tok->ExpiresOn, before + std::chrono::seconds(3599));

  auto seen = server().RequestsTo(fakeazure::kUserTokenPath);
  ASSERT_EQ(seen.size(), 1u);
  // Compares the whole body, so an extra or missing field fails too. Fields are sorted by name and
  // values are percent-encoded: ':' becomes %3A and '/' becomes %2F.
  EXPECT_EQ(seen[0].body,
            "assertion=the.id.token&client_id=korvane-app&client_secret=user-endpoint-secret"
            "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&requested_token_use=on_behalf_of"
            "&scope=https%3A%2F%2Fmanagement.azure.com%2F.default");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_FALSE(seen[0].header.Get("X-Client-SKU").empty());
  EXPECT_EQ(seen[0].header.Get("X-Client-Ver"), "2.0");
  // From "a=1;\r\n b=2\n" just the CR and LF characters go. The space after the first line break
  // stays and separates the two cookies.
  EXPECT_EQ(seen[0].header.Get("Cookie"), "a=1; b=2") << "line breaks are removed";

  // Cookies made only of line breaks send no header.
  ASSERT_TRUE(client->OnBehalfOf(UserContext("\r\n"), "the.id.token", kScopes));
  EXPECT_FALSE(server().RequestsTo(fakeazure::kUserTokenPath).back().header.Has("Cookie"));
}

TEST_F(TokenClientTest, UsernameWithManagedIdentityAssertion) {
  for (const auto& audience : AcceptedFederatedAudiences()) {
    SCOPED_TRACE(audience);
    // Drops the requests of the previous audience, so the counts of one below refer to this round.
    server().ClearRequests();
    // Replaces the endpoint from SetUp. The secret is empty, and the fake expects the audience of
    // this round, so the client has to prove itself with an assertion.
    server().entra().SetUserTokenEndpoint({kHostApp, "", kUserAssignedIdentity, audience, 3600});
    auto endpoint = Endpoint(settings::kManagedIdentityAuth);
    endpoint.FederatedCredentialAudience = audience;
    auto client = NewTokenClient(endpoint, {}, Options());
    auto tok = client->FromUsername(Context::Background(), "alice", {" ", kScopes[0], ""});
    ASSERT_TRUE(tok) << tok.error().Message();
    EXPECT_EQ(server().entra().Lookup(tok->Token)->subject, "user:alice");
    auto imds = server().RequestsTo(fakeazure::kIMDSTokenPath);
    // The client first gets a token for the audience from the managed identity endpoint, then
    // sends it to the user token endpoint as its assertion.
    ASSERT_EQ(imds.size(), 1u);
    EXPECT_EQ(imds[0].Param("resource"), audience);
    EXPECT_EQ(imds[0].Param("client_id"), kUserAssignedIdentity);
    auto sent = server().RequestsTo(fakeazure::kUserTokenPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].FormValue("grant_type"), "username");
    EXPECT_EQ(sent[0].FormValue("scope"), kScopes[0]) << "blank scopes are dropped";
    EXPECT_EQ(sent[0].FormValue("client_assertion_type"), "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    // The assertion can be looked up because it is itself a token that the fake issued.
    EXPECT_TRUE(server().entra().Lookup(sent[0].FormValue("client_assertion")));
    EXPECT_EQ(sent[0].body.find("client_secret"), std::string::npos);
  }
}

TEST_F(TokenClientTest, ConfigurationMessages) {
  struct Case {
    std::string name;
    std::function<void(settings::TokenEndpointSettings&)> change;
    std::string want;
  };
  // Each change starts from working settings, so the message can be traced to that one change. The
  // refused identity passes the client's own checks and fails at the fake, hence the longer chain
  // of prefixes.
  const std::vector<Case> cases = {
      {"unknown method", [](auto& e) { e.ClientAuthentication = "private_key_jwt"; },
       "unsupported client authentication method 'private_key_jwt'"},
      {"no managed identity",
       [](auto& e) {
         e.ClientAuthentication = settings::kManagedIdentityAuth;
         e.ManagedIdentityClientId = "";
       },
       "failed to get client assertion: ManagedIdentityClientID is required for Managed Identity authentication"},
      {"no audience",
       [](auto& e) {
         e.ClientAuthentication = settings::kManagedIdentityAuth;
         e.FederatedCredentialAudience = "";
       },
       "failed to get client assertion: FederatedCredentialAudience is required for Managed Identity authentication"},
      {"foreign audience",
       [](auto& e) {
         e.ClientAuthentication = settings::kManagedIdentityAuth;
         e.FederatedCredentialAudience = "api://Elsewhere";
       },
       "failed to get client assertion: federated credential audience api://Elsewhere is not supported"},
      {"managed identity refused",
       [](auto& e) {
         e.ClientAuthentication = settings::kManagedIdentityAuth;
         e.ManagedIdentityClientId = "unknown-identity";
       },
       "failed to get client assertion: error getting managed identity token: ManagedIdentityCredential: "
       "authentication failed: 400 Bad Request"},
      {"URL without scheme", [](auto& e) { e.TokenUrl = "token-endpoint"; },
       "failed to request token: failed to create request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Endpoint();
    c.change(e);
    // Creating the client reports no error even for unusable settings. The message comes from the
    // token call.
    auto tok = NewTokenClient(e, {}, Options())->OnBehalfOf(Context::Background(), "id", kScopes);
    ASSERT_FALSE(tok);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It lets the URL case leave the end of its message open.
    EXPECT_EQ(tok.error().Message().rfind(c.want, 0), 0u) << tok.error().Message();
  }
}

TEST_F(TokenClientTest, AnswerMessages) {
  auto answer = [](int status, std::string body, std::string type) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(type);
    // Scripted for a single request, so one case's answer does not reach the next.
    f.times = 1;
    return f;
  };
  Fault bad_json = answer(200, "", "application/json");
  bad_json.kind = Fault::Kind::kBadJSON;
  struct Case {
    std::string name;
    Fault fault;
    std::string want;  // the whole message
  };
  // A body is quoted in the message when it is JSON and not empty: the 400 answer shows it, the
  // HTML 503 and the empty 401 do not. A status of 200 is not enough either, as the content type,
  // the token field and the type of the expiry are checked too. The text "3600" is refused where
  // the number 3600 would be read.
  const std::vector<Case> cases = {
      {"HTML with 200", answer(200, "<html></html>", "text/html; charset=utf-8"),
       "failed to request token: invalid response content-type 'text/html'"},
      {"JSON error", answer(400, R"({"error":"invalid_grant"})", "application/json"),
       R"(failed to request token: request failed with status 400 Bad Request, body {"error":"invalid_grant"})"},
      {"HTML error", answer(503, "<html>down</html>", "text/html"),
       "failed to request token: request failed with status 503 Service Unavailable"},
      {"empty JSON error", answer(401, "", "application/json"),
       "failed to request token: request failed with status 401 Unauthorized"},
      {"no token", answer(200, R"({"expires_in":3600})", "application/json"),
       "failed to request token: token response doesn't contain 'access_token' field"},
      {"expiry as text", answer(200, R"({"access_token":"x","expires_in":"3600"})", "application/json"),
       "failed to request token: unable to read response: json: cannot read \"expires_in\" as an integer"},
      {"bad media parameter", answer(200, "{}", "application/json; charset"),
       "failed to request token: invalid response content-type: mime: invalid media parameter"},
  };
  auto client = NewTokenClient(Endpoint(), {}, Options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().Script(fakeazure::kUserTokenPath, c.fault);
    auto tok = client->OnBehalfOf(Context::Background(), "id", kScopes);
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().Message(), c.want);
  }
  server().Script(fakeazure::kUserTokenPath, bad_json);
  auto broken = client->OnBehalfOf(Context::Background(), "id", kScopes);
  ASSERT_FALSE(broken);
  // The prefix is enough here, because the rest is the JSON parser's own text.
  EXPECT_EQ(broken.error().Message().rfind("failed to request token: unable to read response: ", 0), 0u);

  // A missing expiry is accepted, unlike one of the wrong type. The token is returned with the
  // zero time as its expiry.
  auto no_expiry = answer(200, R"({"access_token":"tok-without-expiry","scope":"s"})", "application/json");
  server().Script(fakeazure::kUserTokenPath, no_expiry);
  auto tok = client->OnBehalfOf(Context::Background(), "id", kScopes);
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(tok->Token, "tok-without-expiry");
  EXPECT_EQ(tok->ExpiresOn, Time{}) << "never fresh, so never reused";

  auto e = Endpoint();
  // A loopback port where normally nothing listens, so the connection itself fails and no HTTP
  // status exists.
  e.TokenUrl = "http://127.0.0.1:1/token";
  auto refused = NewTokenClient(e, {}, Options())->OnBehalfOf(Context::Background(), "id", kScopes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("failed to request token: Post \"http://127.0.0.1:1/token\": ", 0), 0u);
  // A failed connection is put down to the service being called, not to this program.
  EXPECT_EQ(SourceInChain(refused.error()), ErrorSource::kDownstream);
}

}  // namespace
}  // namespace kv::azure::tokens
