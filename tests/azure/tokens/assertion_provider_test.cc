/*
 * Drives the HTTP assertion provider against the fake server and checks both ends: what arrived at
 * /v1/mint, taken from the server's record of requests, and what the caller got back, a token or a
 * message. One test scripts faulty answers, one checks which URLs are accepted at construction,
 * and one follows the caller token from its file to the Authorization header. The fixture clears
 * scripts and recorded requests before each test, so request counts start from zero and then add
 * up within the test.
 */
#include "azure/tokens/assertion_provider.h"

#include "fake_azure_fixture.h"
#include "sdk/backend/call_context.h"
#include "sdk/backend/call_info.h"
#include "sdk/httpclient/transport.h"

namespace kv::azure::tokens {
namespace {

using namespace testing;
using fakeazure::Fault;

class AssertionProviderTest : public FakeAzureTest {
 protected:
  sdk::httpclient::Next Client() {
    auto c = NewAssertionHTTPClient();
    EXPECT_TRUE(c);
    return *c;
  }
  // Carries the stack the way a backend request does, in the plugin context's namespace. A bare
  // Background() context plays the request without one.
  Context StackContext(const std::string& ns) {
    sdk::backend::PluginContext pc;
    pc.Namespace = ns;
    return sdk::backend::WithPluginContext(Context::Background(), pc);
  }
};

TEST_F(AssertionProviderTest, MintsAnAssertionWithCallerTokenAndStack) {
  // The two trailing slashes must not end up in the request path: both calls are looked up under
  // exactly /v1/mint below.
  auto p = NewHTTPAssertionProvider(server().BaseURL() + "//", kCallerToken, "7", Client());
  ASSERT_TRUE(p) << p.error().Message();
  auto a = (*p)->GetAssertion(StackContext("stacks-42"), kTenant, kWorkloadClient);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_FALSE(a->empty());
  auto b = (*p)->GetAssertion(Context::Background(), kTenant, kWorkloadClient);
  ASSERT_TRUE(b);

  auto seen = server().RequestsTo("/v1/mint");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Authorization"), std::string("Bearer ") + kCallerToken);
  // Compared as text, so the key order (client_id first) and the absence of spaces are part of the
  // check.
  EXPECT_EQ(seen[0].body, std::string(R"({"client_id":")") + kWorkloadClient + R"(","tenant_id":")" + kTenant + R"("})");
  // The namespace stacks-42 is sent as 42, without its prefix. The second call has no namespace
  // and falls back to the 7 given at construction.
  EXPECT_EQ(seen[0].header.Get("X-Korvane-Stack"), "42") << "the request's stack wins";
  EXPECT_EQ(seen[1].header.Get("X-Korvane-Stack"), "7") << "else the configured one";

  // Without caller token and stack, neither header is sent.
  server().entra().SetAssertionCallerToken("");
  auto bare = NewHTTPAssertionProvider(server().BaseURL(), "", "", Client());
  ASSERT_TRUE((*bare)->GetAssertion(Context::Background(), kTenant, kWorkloadClient));
  seen = server().RequestsTo("/v1/mint");
  EXPECT_FALSE(seen.back().header.Has("Authorization"));
  EXPECT_FALSE(seen.back().header.Has("X-Korvane-Stack"));
}

TEST_F(AssertionProviderTest, ServiceAnswersBecomeMessages) {
  auto p = NewHTTPAssertionProvider(server().BaseURL(), kCallerToken, "", Client());
  ASSERT_TRUE(p);
  struct Case {
    std::string name;
    Fault fault;
    std::string want;
  };
  auto answer = [](int status, std::string body, std::string type = "application/json") {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(type);
    return f;
  };
  Fault bad_json;
  bad_json.kind = Fault::Kind::kBadJSON;
  Fault oversized;
  oversized.kind = Fault::Kind::kOversized;
  // One byte more than 1 MiB (1048577), which must be reported as too large instead of being
  // decoded as a cut-off body.
  oversized.size = (1 << 20) + 1;
  const std::vector<Case> cases = {
      {"refused with a code", answer(403, R"({"code":"forbidden","message":"stack not allowed"})"),
       "assertion service returned forbidden: stack not allowed"},
      {"HTML error page", answer(502, "<html>bad gateway</html>", "text/html"),
       "assertion service returned 502 Bad Gateway"},
      {"error without code", answer(500, R"({"message":"boom"})"), "assertion service returned 500 Internal Server Error"},
      {"empty token", answer(200, R"({"token":""})"), "assertion service returned an empty token"},
      {"token not text", answer(200, R"({"token":5})"), "decode workload identity assertion response: "},
      {"bad JSON", bad_json, "decode workload identity assertion response: "},
      {"too large", oversized, "read workload identity assertion response: http: response body too large"},
  };
  // Copied by value because times is changed. With a single use, each fault is spent by the call
  // below and cannot answer the next case.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.fault.times = 1;
    server().Script("/v1/mint", c.fault);
    auto a = (*p)->GetAssertion(Context::Background(), kTenant, kWorkloadClient);
    ASSERT_FALSE(a);
    // rfind with position 0 can match only at the start, so this is a prefix check; wording that
    // follows, such as the decoder's own, is left open.
    EXPECT_EQ(a.error().Message().rfind(c.want, 0), 0u) << a.error().Message();
  }

  // Nothing is expected to listen on port 1, so the request fails before there is any HTTP answer.
  // Construction still has to succeed.
  auto dead = NewHTTPAssertionProvider("http://127.0.0.1:1", "", "", Client());
  ASSERT_TRUE(dead);
  auto refused = (*dead)->GetAssertion(Context::Background(), kTenant, kWorkloadClient);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("request workload identity assertion: Post \"http://127.0.0.1:1/v1/mint\": ", 0), 0u)
      << refused.error().Message();
  EXPECT_EQ(SourceInChain(refused.error()), ErrorSource::kDownstream);
}

TEST_F(AssertionProviderTest, AssertionURLChecks) {
  const std::string https_only =
      "invalid workload identity assertion URL: it must use https; http is only allowed for localhost and "
      "host.docker.internal";
  struct Case {
    std::string url;
    std::string want;  // "" when accepted
  };
  // Loopback counts in several forms: localhost in either letter case, the 127 block beyond its
  // usual first address, and IPv6. A private network address does not count, and ftp is refused
  // even for localhost.
  const std::vector<Case> cases = {
      {"", "workload identity assertion URL is not configured"},
      {"https://tokens.example.com", ""},
      {"http://localhost:8080", ""},
      {"http://LOCALHOST:8080", ""},
      {"http://host.docker.internal:8080/", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://127.8.9.10", ""},
      {"http://[::1]:8080", ""},
      {"http://tokens.example.com", https_only},
      {"http://10.0.0.1", https_only},
      {"ftp://localhost", https_only},
      {"https://", "invalid workload identity assertion URL: missing host"},
      {"https://bad host/", "invalid workload identity assertion URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = NewHTTPAssertionProvider(c.url, "t", "", Client());
    if (c.want.empty()) {
      EXPECT_TRUE(p) << p.error().Message();
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message().rfind(c.want, 0), 0u) << p.error().Message();
    }
  }
  // An empty path is refused at construction, while a path that cannot be read fails only in
  // GetAssertion, as the next test shows.
  auto no_file = NewHTTPAssertionProviderWithTokenFile("https://tokens.example.com", "", "", Client());
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().Message(), "workload identity caller token file is not configured");
}

TEST_F(AssertionProviderTest, CallerTokenFileIsReadOnEveryUse) {
  // With no caller token expected, the fake lets both file contents through, and the recorded
  // headers show which one was sent.
  server().entra().SetAssertionCallerToken("");
  const std::string path = TempFile("caller", "  first-caller\n");
  auto p = NewHTTPAssertionProviderWithTokenFile(server().BaseURL(), path, "", Client());
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->GetAssertion(Context::Background(), kTenant, kWorkloadClient));
  TempFile("caller", "second-caller");
  ASSERT_TRUE((*p)->GetAssertion(Context::Background(), kTenant, kWorkloadClient));
  auto seen = server().RequestsTo("/v1/mint");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer first-caller");
  EXPECT_EQ(seen[1].header.Get("Authorization"), "Bearer second-caller");

  struct Case {
    std::string name;
    std::string content;  // nullopt-like: "<missing>" means no file
    std::string want;
  };
  // The limit is 65536 bytes: 65537 letters fail, while 65530 spaces plus abc and three newlines
  // make exactly 65536 and pass. The blank file is well within the limit, but trimming leaves
  // nothing of it.
  const std::vector<Case> cases = {
      {"missing", "<missing>", "read workload identity caller token file: open "},
      {"too large", std::string(65537, 'a'), "workload identity caller token file is too large"},
      {"blank", " \n\t ", "workload identity caller token file is empty"},
      {"at the limit", std::string(65530, ' ') + "abc\n\n\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.content == "<missing>" ? "/nonexistent/caller-token" : TempFile("c-" + c.name, c.content);
    auto fp = NewHTTPAssertionProviderWithTokenFile(server().BaseURL(), file, "", Client());
    ASSERT_TRUE(fp);
    auto a = (*fp)->GetAssertion(Context::Background(), kTenant, kWorkloadClient);
    if (c.want.empty()) {
      EXPECT_TRUE(a) << a.error().Message();
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message().rfind(c.want, 0), 0u) << a.error().Message();
    }
  }
}

}  // namespace
}  // namespace kv::azure::tokens
