// Resource calls of the query editor through a real datasource instance to
// fakeazure: what is refused before anything is sent, what is forwarded and
// where, and what the host gets back.
#include <gtest/gtest.h>

#include <string>

#include "azuremonitor/resourceproxy/service_proxy.h"
#include "fakeazure/entra.h"
#include "fakeazure/server.h"
#include "sdk/httpadapter/response_writer.h"
#include "tests/support/fake_azure_datasource.h"

namespace kv::azmon::resourceproxy {
namespace {

// Sends resource calls through a built datasource with CallResource and compares the answer handed
// to the host with the requests the fake recorded. The first part of a path selects the service;
// it is taken off, and the rest goes to that service's origin with a token obtained from the fake
// Entra ID. ToManagement picks out the forwarded requests, while server_->Requests() also shows
// token traffic and so proves that nothing was sent. The last test needs no datasource: it calls
// writeProxyError with a writer that stores the response in a local variable.
constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

class ResourceProxyTest : public test::FakeAzureDatasourceTest {
 protected:
  // The port belongs to the text, because the result is compared with the whole Host header.
  std::string ManagementHost() const { return "management.azure.localhost:" + std::to_string(server_->Port()); }

  // The requests that reached the resource manager (token requests to the
  // fake Entra ID left out).
  std::vector<fakeazure::RecordedRequest> ToManagement() const {
    // All requests reach the one fake server, so they are told apart by the Host header. Finding a
    // request here therefore also proves which host it was addressed to.
    std::vector<fakeazure::RecordedRequest> out;
    for (const auto& r : server_->Requests()) {
      if (r.header.Get("Host") == ManagementHost()) out.push_back(r);
    }
    return out;
  }
};

// Covers three kinds of refusal, all of them decided before a token is fetched.
TEST_F(ResourceProxyTest, RefusedCallsSendNothingAnywhere) {
  auto ds = Build();
  ASSERT_TRUE(ds);
  const std::string vm = std::string("azuremonitor/subscriptions/") + kSub +
                         "/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/vm-web-01";
  struct Case {
    std::string name, method, path;
    int status;
    // Left empty by the cases without a redirect, and read only when the status is 301.
    std::string location;  // for redirects
  };
  // The status tells which step refused the call. A path with plain doubled slashes or dot
  // segments is answered with 301 and the tidied path: "azuremonitor//subscriptions" leads to
  // "/azuremonitor/subscriptions". The same things percent-encoded are not tidied but refused with
  // 403, as "azuremonitor/%2Fsubscriptions" shows. A path whose start matches no service gives
  // 404; that match minds letter case and wants a literal slash. Methods mind case as well, so
  // "get" is refused where "GET" would do.
  const Case cases[] = {
      {"POST of a GET path", "POST", "azuremonitor/subscriptions", 403},
      {"method in lower case", "get", "azuremonitor/subscriptions", 403},
      {"method in mixed case", "Get", "azuremonitor/subscriptions", 403},
      {"resource group list", "GET", std::string("azuremonitor/subscriptions/") + kSub + "/resourceGroups", 403},
      {"one resource group", "GET", std::string("azuremonitor/subscriptions/") + kSub + "/resourceGroups/rg-demo", 403},
      {"subscriptions in capitals", "GET", "azuremonitor/SUBSCRIPTIONS", 403},
      {"the bare prefix", "GET", "azuremonitor/", 403},
      {"encoded percent", "GET", "azuremonitor/subscriptions/a%25b/locations", 403},
      {"double-encoded dots", "GET", "azuremonitor/subscriptions/%252e%252e/locations", 403},
      {"encoded dot-dot climbing out", "GET",
       std::string("azuremonitor/subscriptions/") + kSub + "/%2e%2e/%2E%2E/providers/microsoft.insights/metrics", 403},
      {"encoded dot", "GET", "azuremonitor/subscriptions/%2e/locations", 403},
      {"encoded dot-dot at the end", "GET", vm + "/providers/microsoft.insights/metrics/%2e%2e", 403},
      {"encoded doubled slash", "GET", vm + "/%2F/providers/microsoft.insights/metrics", 403},
      {"encoded slash before the target", "GET", "azuremonitor/%2Fsubscriptions", 403},
      {"another host, encoded slashes", "GET", "azuremonitor/https:%2F%2Fevil.localhost/subscriptions", 403},
      {"backslashes", "GET", "azuremonitor/subscriptions/x\\..\\..\\providers/locations", 403},
      {"encoded backslash", "GET", "azuremonitor/subscriptions/x%5C..%5Cy/locations", 403},
      {"encoded NUL", "GET", "azuremonitor/subscriptions/a%00b/locations", 403},
      {"encoded line break", "GET", "azuremonitor/subscriptions/a%0D%0AHost:%20evil/locations", 403},
      {"very long refused path", "GET", "azuremonitor/" + std::string(200000, 'x'), 403},
      {"log analytics path on the resource manager", "GET", "azuremonitor/v1/metadata", 403},
      {"resource graph in capitals on the wrong method", "GET",
       "resourcegraph/providers/Microsoft.ResourceGraph/resources", 403},
      {"prefix without its slash", "GET", "azuremonitor", 301, "/azuremonitor/"},
      {"doubled slash", "GET", "azuremonitor//subscriptions", 301, "/azuremonitor/subscriptions"},
      {"dot-dot out of the prefix", "GET", "azuremonitor/../loganalytics/v1/metadata", 301,
       "/loganalytics/v1/metadata"},
      {"dot segment", "GET", "azuremonitor/./subscriptions", 301, "/azuremonitor/subscriptions"},
      {"another host, plain", "GET", "azuremonitor/https://evil.localhost/subscriptions", 301,
       "/azuremonitor/https:/evil.localhost/subscriptions"},
      {"no service prefix", "GET", "subscriptions", 404},
      {"prefix in capitals", "GET", "AzureMonitor/subscriptions", 404},
      {"encoded prefix slash", "GET", "azuremonitor%2Fsubscriptions", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    // The count of one log line below is per case, so lines of earlier cases have to go.
    logs_->Clear();
    test::ResourceAnswer got = CallResource(*ds, c.method, c.path);
    EXPECT_EQ(got.status, c.status) << got.body.substr(0, 200);
    // Checks the whole server, token requests included. The text after << is evaluated only when
    // the check fails, so Requests()[0] is not touched while the list is empty.
    EXPECT_TRUE(server_->Requests().empty()) << "a refused call reached " << server_->Requests()[0].path;
    // One fixed body serves every 403, whatever the reason; the log line carries the method and
    // the service.
    if (c.status == 403) {
      EXPECT_EQ(got.body, R"({"error":"the requested resource path is not supported by this datasource"})");
      auto rejected = logs_->Messages("Rejected resource call to a path the datasource does not support");
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(rejected[0]["@level"], "error");
      EXPECT_EQ(rejected[0]["method"], c.method);
      // The name in the log follows the prefix of the path, so the case that starts with
      // "resourcegraph" expects another one.
      EXPECT_EQ(rejected[0]["subDataSource"], c.path.starts_with("resourcegraph") ? "Azure Resource Graph"
                                                                                 : "Azure Monitor");
    }
    if (c.status == 301) {
      // The location starts with a slash and still holds the service prefix, or the new one where
      // dot-dot led out of the first, as with "/loganalytics/v1/metadata".
      EXPECT_EQ(got.Header("Location"), c.location);
    }
  }
}

TEST_F(ResourceProxyTest, ForwardsToTheServiceWithTheQueryHeadersAndToken) {
  // Link is given twice to check that a repeated header reaches the host as two values in their
  // order and is not merged into one.
  server_->Script("/subscriptions", {.status = 200,
                                     .body = R"({"value":[{"subscriptionId":"s-1"}]})",
                                     .headers = {{"X-Ms-Request-Id", "req-1"}, {"Link", "<a>"}, {"Link", "<b>"}},
                                     .times = 1});
  auto ds = Build();
  ASSERT_TRUE(ds);
  // The caller's own Host and Content-Length are wrong on purpose: a proxy has to set both itself.
  // The header with two values checks that lists survive on the way out as well.
  test::ResourceAnswer got =
      CallResource(*ds, "GET", "azuremonitor/subscriptions?api-version=2020-01-01&%24top=5", "",
                   {{"Accept", {"application/json"}},
                    {"X-Editor-Trace", {"one", "two"}},
                    {"Host", {"evil.localhost"}},
                    {"Content-Length", {"999"}}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"value":[{"subscriptionId":"s-1"}]})");
  EXPECT_EQ(got.headers["X-Ms-Request-Id"], std::vector<std::string>{"req-1"});
  EXPECT_EQ(got.headers["Link"], (std::vector<std::string>{"<a>", "<b>"}));
  // The service's content type, not one sniffed from the body.
  EXPECT_EQ(got.headers["Content-Type"], std::vector<std::string>{"application/json"});

  auto sent = ToManagement();
  // ToManagement selects by Host header, so finding one request also shows that the caller's Host
  // was not taken over.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].raw_path, "/subscriptions");
  // The query string goes on as it was written: %24top is not decoded to $top and the order stays.
  EXPECT_EQ(sent[0].query, "api-version=2020-01-01&%24top=5");
  EXPECT_EQ(sent[0].header.Get("Accept"), "application/json");
  const auto* trace = sent[0].header.Values("X-Editor-Trace");
  // Values returns a pointer that is dereferenced next, so a missing header has to stop the test
  // here.
  ASSERT_TRUE(trace);
  EXPECT_EQ(*trace, (std::vector<std::string>{"one", "two"}));
  // The call has an empty body, so forwarding a length of 999 would announce bytes that do not
  // follow.
  EXPECT_NE(sent[0].header.Get("Content-Length"), "999");
  const std::string auth = sent[0].header.Get("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer "));
  // "Bearer " is 7 characters long, so substr(7) leaves the bare token, which the fake Entra ID
  // looks up among its own.
  auto token = server_->entra().Lookup(auth.substr(7));
  ASSERT_TRUE(token);
  // The scope is the service's own URL followed by "/.default", which ties the token to the
  // service the call is sent to.
  EXPECT_EQ(token->scope, server_->ServiceURL("management") + "/.default");
  EXPECT_EQ(sent[0].header.Get("X-Ms-App"), "Korvane");

  auto received = logs_->Messages("Received resource call");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["@level"], "debug");
  EXPECT_EQ(received[0]["method"], "GET");
  // The log holds the URL as the host asked for it, with the service prefix and the encoding
  // unchanged, not the URL sent to the service.
  EXPECT_EQ(received[0]["url"], "/azuremonitor/subscriptions?api-version=2020-01-01&%24top=5");
  EXPECT_EQ(received[0]["logger"], "tsdb.azuremonitor");
}

TEST_F(ResourceProxyTest, EditorListsArriveAsAzureSentThem) {
  auto ds = Build();
  ASSERT_TRUE(ds);
  const std::string vm = std::string("/subscriptions/") + kSub +
                         "/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/vm-web-01";
  struct Case {
    std::string target, fixture;
  } cases[] = {
      {std::string("/subscriptions/") + kSub + "/locations?api-version=2020-01-01", "arm/locations.json"},
      {std::string("/subscriptions/") + kSub + "/providers/Microsoft.OperationalInsights/workspaces?api-version=2017-04-26-preview",
       "arm/workspaces.json"},
      {vm + "/providers/microsoft.insights/metricNamespaces?api-version=2017-12-01-preview",
       "arm/metric_namespaces_vm.json"},
      // The provider segment in another letter case passes the allow-list.
      {vm + "/Providers/Microsoft.Insights/MetricDefinitions?api-version=2018-01-01&metricnamespace=Microsoft.Compute%2FvirtualMachines",
       "arm/metric_definitions_vm.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    server_->ClearRequests();
    // The targets begin with a slash, so joining the bare prefix to them gives a well-formed path.
    test::ResourceAnswer got = CallResource(*ds, "GET", "azuremonitor" + c.target);
    EXPECT_EQ(got.status, 200) << got.body;
    auto want = fakeazure::Server::Fixture(c.fixture);
    ASSERT_TRUE(want);
    // Compared as text with the fixture, so even parsing the list and writing it out again with
    // other spacing would fail.
    EXPECT_EQ(got.body, *want);
    auto sent = ToManagement();
    ASSERT_EQ(sent.size(), 1u);
    // Path and query together must equal the target character by character, including the letter
    // case and the %2F within the query value.
    EXPECT_EQ(sent[0].raw_path + "?" + sent[0].query, c.target);
  }
}

TEST_F(ResourceProxyTest, TextNamingAnotherHostStaysAPathOnTheServiceOrigin) {
  // A second server that must stay idle. Anything it records would mean that text from the path
  // had been read as a host.
  auto other = fakeazure::Server::Start();
  ASSERT_TRUE(other) << other.error().Message();
  auto ds = Build();
  ASSERT_TRUE(ds);
  // In a URL, text before an @ in the authority is read as user information and text after it as
  // the host. Here the @ stands inside the path, and has to stay there when the target URL is put
  // together.
  const std::string elsewhere = "@127.0.0.1:" + std::to_string((*other)->Port());
  test::ResourceAnswer got = CallResource(*ds, "GET", "azuremonitor/subscriptions/" + elsewhere + "/locations?api-version=2020-01-01");
  EXPECT_EQ(got.status, 200) << got.body;
  auto sent = ToManagement();
  ASSERT_EQ(sent.size(), 1u);
  // Compared on the decoded path, so it does not matter whether the @ was sent plain or escaped.
  EXPECT_EQ(sent[0].path, "/subscriptions/" + elsewhere + "/locations");
  // A blank in a segment is sent escaped, within its segment.
  server_->ClearRequests();
  got = CallResource(*ds, "GET", "azuremonitor/subscriptions/a%20b%3F%23c/locations?api-version=2020-01-01");
  EXPECT_EQ(got.status, 200) << got.body;
  sent = ToManagement();
  ASSERT_EQ(sent.size(), 1u);
  // Decoded, %3F and %23 would become ? and #, which end the path. They have to be sent on still
  // escaped, or the rest of the segment would turn into a query or a fragment.
  EXPECT_EQ(sent[0].raw_path, "/subscriptions/a%20b%3F%23c/locations");
  EXPECT_EQ(sent[0].query, "api-version=2020-01-01");
  // Placed last so that it covers both calls above.
  EXPECT_TRUE((*other)->Requests().empty());
}

TEST_F(ResourceProxyTest, RedirectToAnotherOriginIsHandedBackNotFollowed) {
  auto other = fakeazure::Server::Start();
  ASSERT_TRUE(other) << other.error().Message();
  // A real address of the second server: a client that followed the redirect would reach it and be
  // recorded.
  const std::string elsewhere = (*other)->BaseURL() + "/subscriptions";
  server_->Script("/subscriptions", {.status = 302, .body = "", .headers = {{"Location", elsewhere}}});
  auto ds = Build();
  ASSERT_TRUE(ds);
  test::ResourceAnswer got = CallResource(*ds, "GET", "azuremonitor/subscriptions?api-version=2020-01-01");
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(got.Header("Location"), elsewhere);
  // One request in all: the redirect was not followed on the first server either.
  EXPECT_EQ(ToManagement().size(), 1u);
  EXPECT_TRUE((*other)->Requests().empty()) << "the token went to another origin";
}

TEST_F(ResourceProxyTest, ServiceErrorsArriveWithTheirStatusAndBody) {
  const std::string body = R"({"error":{"code":"AuthorizationFailed","message":"no access"}})";
  server_->Script("/subscriptions", {.status = 403, .body = body, .times = 1});
  auto ds = Build();
  ASSERT_TRUE(ds);
  test::ResourceAnswer got = CallResource(*ds, "GET", "azuremonitor/subscriptions?api-version=2020-01-01");
  // The same status as a path refused by the proxy itself; the body tells them apart, as this one
  // is the service's own and comes through unchanged.
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // The host gets the answer in a single message, not in parts.
  EXPECT_EQ(got.messages, 1);
}

TEST_F(ResourceProxyTest, TokenFailureReadsAsEntraIDsCodeAndDescription) {
  // The second argument takes the place of the client secret, so building succeeds and the failure
  // comes only when a token is asked for.
  auto ds = Build("", "not-the-secret");
  ASSERT_TRUE(ds);
  test::ResourceAnswer got = CallResource(*ds, "GET", "azuremonitor/subscriptions?api-version=2020-01-01");
  // There is no answer from the service to pass on here, so the proxy gives its own, with status
  // 500 and a JSON body.
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  auto doc = nlohmann::json::parse(got.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << got.body;
  ASSERT_EQ(doc.size(), 1u);
  // Only the start is compared; what Entra ID adds after the first sentence is left open.
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with("invalid_client: AADSTS7000215: Invalid client secret provided."))
      << got.body;
  // The wrong secret must not be repeated to the host in the error text.
  EXPECT_EQ(got.body.find("not-the-secret"), std::string::npos);
  EXPECT_TRUE(ToManagement().empty()) << "no token, no request";
}

TEST(ProxyErrorBody, EntraAnswersAreShortened) {
  // 200,000 nested lists, properly closed. The message is well-formed JSON between its braces, but
  // it must end in the same answer as broken JSON and not exhaust the stack.
  const std::string too_deep =
      R"(x {"error":"e","error_description":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The result is the code, a colon and the description. A description that is not text is still
  // written, 12.5 as "12.5" and a missing one as "<nil>", and an error is logged. A code that is
  // not text becomes UnknownError without a log line. A message without braces is passed on as it
  // is, while braces that cannot be decoded give the raw message behind a fixed text. Braces that
  // stretch over a line break are passed over, so the later pair on one line is used.
  struct Case {
    std::string name, message, want, log;
  } cases[] = {
      {"no braces", "unexpected error: dial tcp: connection refused", "unexpected error: dial tcp: connection refused",
       ""},
      {"code and description",
       R"(unexpected error: failed to retrieve Azure access token: authentication failed: 401 Unauthorized: {"error":"invalid_client","error_description":"AADSTS7000215: bad secret","error_codes":[7000215]})",
       "invalid_client: AADSTS7000215: bad secret", ""},
      {"no description", R"(unexpected error: {"error":"invalid_client"})", "invalid_client: <nil>",
       "unable to convert error_description to string"},
      {"null description", R"(x {"error":"invalid_client","error_description":null})", "invalid_client: <nil>",
       "unable to convert error_description to string"},
      {"description not text", R"(x {"error":"invalid_client","error_description":12.5})", "invalid_client: 12.5",
       "unable to convert error_description to string"},
      {"description a list", R"(x {"error":"e","error_description":[1,"a",true]})", "e: [1 a true]",
       "unable to convert error_description to string"},
      {"code not text", R"(x {"error":42,"error_description":"d"})", "UnknownError: d", ""},
      {"empty object", "x {} y", "UnknownError: <nil>", "unable to convert error_description to string"},
      {"nested braces", R"(x {"error":{"code":"c"},"error_description":"d"})",
       R"(Invalid JSON format in error message. Raw error: x {"error":{"code":"c"},"error_description":"d"})",
       "failed to unmarshal JSON error message"},
      {"not JSON", "x {not json} y", "Invalid JSON format in error message. Raw error: x {not json} y",
       "failed to unmarshal JSON error message"},
      {"braces on one line only", "first {\nline} then {\"error\":\"e\",\"error_description\":\"d\"}", "e: d", ""},
      {"description nested past the limit", too_deep, "Invalid JSON format in error message. Raw error: " + too_deep,
       "failed to unmarshal JSON error message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so that an empty log really means this case logged nothing.
    auto logs = std::make_shared<test::LogCapture>();
    sdk::backend::CallResourceResponse sent;
    sdk::httpadapter::CallResourceResponseWriter w([&](const sdk::backend::CallResourceResponse& r) {
      // Copied, because the checks read the response after the callback has returned.
      sent = r;
      return Status();
    });
    ASSERT_TRUE(writeProxyError(w, 500, c.message, sdk::log::Logger(logs)));
    // Comes before the checks, which read what the callback has stored in sent.
    w.Flush();
    EXPECT_EQ(sent.Status, 500);
    EXPECT_EQ(sent.Headers["Content-Type"], std::vector<std::string>{"application/json"});
    auto doc = nlohmann::json::parse(sent.Body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << sent.Body;
    EXPECT_EQ(doc.size(), 1u);
    // Compared after parsing, so quotes and line breaks escaped in the body do not have to be
    // escaped in the expected text.
    EXPECT_EQ(doc["error"], c.want);
    // An empty log text stands for no lines at all, at any level. Otherwise exactly one line with
    // that message is wanted, logged as an error.
    if (c.log.empty()) {
      EXPECT_TRUE(logs->Lines().empty()) << logs->Lines()[0];
    } else {
      auto lines = logs->Messages(c.log);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["@level"], "error");
    }
  }
}

}  // namespace
}  // namespace kv::azmon::resourceproxy
