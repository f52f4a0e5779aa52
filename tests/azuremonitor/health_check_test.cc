// "Save & test" of a datasource against fakeazure: the three requests, the
// subscription they share, every outcome's message and status, the overall
// status and the details text.
#include "azuremonitor/health_check.h"

#include <gtest/gtest.h>

#include <string>

#include "fakeazure/editor_lists.h"
#include "fakeazure/resource_graph.h"
#include "fakeazure/resource_manager.h"
#include "fakeazure/server.h"
#include "tests/support/fake_azure_datasource.h"

namespace kv::azmon {
namespace {

using sdk::backend::CheckHealthRequest;
using sdk::backend::CheckHealthResult;
using sdk::backend::HealthStatus;

constexpr char kFirstSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";  // first in arm/subscriptions.json
constexpr char kWorkspace[] = "6b2a4c1e-8f3d-4e5a-9b7c-0d1e2f3a4b5c";  // first in arm/workspaces.json
// The first two are the overall message; the three after them are single lines of the details,
// where the tests put the number ("1. ", "2. ", "3. ") in front.
constexpr char kAllOK[] = "Successfully connected to all Azure Monitor endpoints.";
constexpr char kFailed[] = "One or more health checks failed. See details below.";
constexpr char kMetricsOK[] = "Successfully connected to Azure Monitor endpoint.";
constexpr char kLogsOK[] = "Successfully connected to Azure Log Analytics endpoint.";
constexpr char kGraphOK[] = "Successfully connected to Azure Resource Graph endpoint.";

// Runs the health check of a freshly built datasource against the fake server held by the base
// fixture. Check gives the result, DetailLines splits its details, and ToService shows what one
// service received. The server outlives a single Check, so scripts and recorded requests carry
// over to the next one in the same test until they are cleared.
class HealthCheckTest : public test::FakeAzureDatasourceTest {
 protected:
  // The tests pass settings as a JSON fragment that starts with a comma, such as
  // ,"subscriptionId":"s". The helper returns a value, so it cannot use ASSERT macros; it records
  // the failure and hands back a default result instead.
  CheckHealthResult Check(const std::string& settings = "", CheckHealthRequest req = {}) {
    auto ds = Build(settings);
    EXPECT_TRUE(ds);
    if (!ds) return {};
    auto result = ds->CheckHealth(HostContext(), req);
    EXPECT_TRUE(result) << result.error().Message();
    return result ? *result : CheckHealthResult{};
  }

  // The three lines of the details, after reading them as JSON.
  static std::vector<std::string> DetailLines(const CheckHealthResult& r) {
    // With the last argument false, a parse error yields a discarded value instead of an
    // exception. That value is not an object, so the check below reports it together with the raw
    // text.
    auto doc = nlohmann::json::parse(r.JSONDetails, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.JSONDetails;
    if (!doc.is_object()) return {};
    std::vector<std::string> lines;
    std::string text = doc["verboseMessage"].get<std::string>();
    // Splits at newlines and keeps empty pieces. For "a\nb" the first pass finds end = 1 and
    // stores "a", then start = 2 finds no newline and stores "b". In that last pass end - start is
    // a huge count, which substr cuts to the rest of the text.
    for (size_t start = 0;;) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  std::vector<fakeazure::RecordedRequest> ToService(const std::string& service) const {
    // Services share one port and differ by host name, so the Host header, port included, tells
    // them apart.
    const std::string host = service + ".azure.localhost:" + std::to_string(server_->Port());
    std::vector<fakeazure::RecordedRequest> out;
    // Recorded order is kept, which lets the tests refer to requests by index. The entries are
    // copies and stay valid after the server's list is cleared.
    for (const auto& r : server_->Requests()) {
      if (r.header.Get("Host") == host) out.push_back(r);
    }
    return out;
  }
};

TEST_F(HealthCheckTest, AllThreeServicesAnswer) {
  CheckHealthRequest req;
  req.PluginContext.User = sdk::backend::User{.Login = "alice"};
  CheckHealthResult r = Check("", req);
  EXPECT_EQ(r.Status, HealthStatus::kOk);
  EXPECT_EQ(r.Message, kAllOK);
  EXPECT_EQ(r.JSONDetails, "");

  // No subscription is configured: the first one listed serves both others.
  auto arm = ToService("management");
  // Resource Graph is served from the management host too, so three requests arrive there: the
  // subscription list, the workspace list and the graph query. The count is asserted because the
  // lines below index into the vector.
  ASSERT_EQ(arm.size(), 3u);
  EXPECT_EQ(arm[0].method, "GET");
  EXPECT_EQ(arm[0].raw_path, "/subscriptions");
  EXPECT_EQ(arm[0].query, "api-version=2020-01-01");
  EXPECT_EQ(arm[1].method, "GET");
  EXPECT_EQ(arm[1].raw_path, std::string("/subscriptions/") + kFirstSub + "/providers/Microsoft.OperationalInsights/workspaces");
  EXPECT_EQ(arm[1].query, "api-version=2017-04-26-preview");
  EXPECT_EQ(arm[2].method, "POST");
  EXPECT_EQ(arm[2].raw_path, "/providers/Microsoft.ResourceGraph/resources");
  EXPECT_EQ(arm[2].query, "api-version=2021-06-01-preview");
  // The subscription found by the first request must appear in this body as well as in the
  // workspace path above.
  EXPECT_EQ(arm[2].body, std::string(R"({"query":"Resources | project id | limit 1","subscriptions":[")") + kFirstSub +
                             R"("]})");
  EXPECT_EQ(arm[2].header.Get("Content-Type"), "application/json");

  auto logs = ToService("loganalytics");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].method, "POST");
  // The workspace in this path was not configured either; it is the first one in the list fetched
  // by arm[1].
  EXPECT_EQ(logs[0].raw_path, std::string("/v1/workspaces/") + kWorkspace + "/query");
  EXPECT_EQ(logs[0].body, R"({"query":"AzureActivity | limit 1"})");
  EXPECT_EQ(logs[0].header.Get("Content-Type"), "application/json");

  // Every request carries a token for its service, and the tester's session.
  for (const auto& sent : {arm[0], arm[1], arm[2], logs[0]}) {
    SCOPED_TRACE(sent.raw_path);
    EXPECT_TRUE(sent.header.Get("Authorization").starts_with("Bearer "));
    EXPECT_NE(sent.header.Get("X-Ms-Ratelimit-Id"), "") << "the tester is not attached to the request";
  }
}

TEST_F(HealthCheckTest, ConfiguredSubscriptionWinsAndFailedListingKeepsIt) {
  CheckHealthResult ok = Check(R"(,"subscriptionId":"sub-configured")");
  EXPECT_EQ(ok.Status, HealthStatus::kOk);
  auto arm = ToService("management");
  ASSERT_EQ(arm.size(), 3u);
  EXPECT_EQ(arm[1].raw_path, "/subscriptions/sub-configured/providers/Microsoft.OperationalInsights/workspaces");
  // The subscription list is still requested, as the count of three shows, but its first entry
  // does not replace the configured value.
  EXPECT_NE(arm[2].body.find(R"("subscriptions":["sub-configured"])"), std::string::npos) << arm[2].body;

  const std::string denied = R"({"error":{"code":"AuthorizationFailed","message":"no access"}})";
  server_->Script("/subscriptions", {.status = 403, .body = denied});
  // Drops what the first Check sent; otherwise the count of three below would see six. The
  // scripted 403 stays in place and also answers the last Check of this test.
  server_->ClearRequests();
  CheckHealthResult r = Check(R"(,"subscriptionId":"sub-configured")");
  EXPECT_EQ(r.Status, HealthStatus::kError);
  EXPECT_EQ(r.Message, kFailed);
  // The body of the refused answer is repeated word for word after the line's prefix, and the
  // other two checks still succeed.
  EXPECT_EQ(DetailLines(r), (std::vector<std::string>{"1. Error connecting to Azure Monitor endpoint: " + denied,
                                                      std::string("2. ") + kLogsOK, std::string("3. ") + kGraphOK}));
  arm = ToService("management");
  ASSERT_EQ(arm.size(), 3u);
  EXPECT_EQ(arm[1].raw_path, "/subscriptions/sub-configured/providers/Microsoft.OperationalInsights/workspaces");

  // Without a configured subscription the others run with an empty one;
  // no workspace is found there, and the logs status wins over metrics'.
  server_->ClearRequests();
  r = Check();
  EXPECT_EQ(r.Status, HealthStatus::kUnknown);
  EXPECT_EQ(DetailLines(r)[1], "2. No Log Analytics workspaces found.");
  arm = ToService("management");
  ASSERT_EQ(arm.size(), 3u);
  // The double slash is the empty subscription id left in the path: the workspace request is sent
  // even though there is no id to put in it.
  EXPECT_EQ(arm[1].raw_path, "/subscriptions//providers/Microsoft.OperationalInsights/workspaces");
  EXPECT_NE(arm[2].body.find(R"("subscriptions":[""])"), std::string::npos) << arm[2].body;
}

// Taken together, the cases fix which status decides when several checks fail. A Resource Graph
// error beats the unknown status of the logs check, and that unknown status beats a metrics error.
// So a 500 from the subscription list combined with no workspace ends as kUnknown, while a
// throttled graph query combined with no workspace ends as kError.
TEST_F(HealthCheckTest, OutcomesAndTheOverallStatus) {
  const std::string workspaces = std::string("/subscriptions/") + kFirstSub +
                                 "/providers/Microsoft.OperationalInsights/workspaces";
  const std::string query = std::string("/v1/workspaces/") + kWorkspace + "/query";
  const std::string graph = fakeazure::kResourceGraphPath;
  // One run: the faults to script by path, the expected overall status, and the expected start of
  // each of the three lines. An empty string marks a line whose wording is left open.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, fakeazure::Fault>> faults;
    HealthStatus status;
    std::vector<std::string> lines;
  };
  const std::string throttled = R"({"error":{"code":"RateLimiting","message":"slow down"}})";
  // An error object in place of the workspace list counts as "no workspaces" and gives kUnknown,
  // but a body that is not JSON gives kError. A reset connection on that list is kUnknown too,
  // while the same reset on the graph query is kError.
  const Case cases[] = {
      {"no workspace",
       {{workspaces, {.status = 200, .body = R"({"value":[]})"}}},
       HealthStatus::kUnknown,
       {std::string("1. ") + kMetricsOK, "2. No Log Analytics workspaces found.", std::string("3. ") + kGraphOK}},
      {"workspace list is an error object",
       {{workspaces, {.status = 404, .body = R"({"error":{"code":"NotFound","message":"gone"}})"}}},
       HealthStatus::kUnknown,
       {std::string("1. ") + kMetricsOK, "2. No Log Analytics workspaces found.", std::string("3. ") + kGraphOK}},
      {"workspace list is not JSON",
       {{workspaces, {.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"}}},
       HealthStatus::kError,
       {std::string("1. ") + kMetricsOK, "", std::string("3. ") + kGraphOK}},
      {"workspace list cannot be reached",
       {{workspaces, {.kind = fakeazure::Fault::Kind::kReset, .times = 2}}},
       HealthStatus::kUnknown,
       {std::string("1. ") + kMetricsOK, "2. Error connecting to Azure Log Analytics endpoint: health check failed: ",
        std::string("3. ") + kGraphOK}},
      {"logs query refused",
       {{query, {.status = 400, .body = R"({"error":{"code":"BadArgumentError"}})"}}},
       HealthStatus::kError,
       {std::string("1. ") + kMetricsOK,
        R"(2. Error connecting to Azure Log Analytics endpoint: {"error":{"code":"BadArgumentError"}})",
        std::string("3. ") + kGraphOK}},
      {"resource graph throttled, logs without workspace",
       {{workspaces, {.status = 200, .body = R"({"value":[]})"}}, {graph, {.status = 429, .body = throttled}}},
       HealthStatus::kError,
       {std::string("1. ") + kMetricsOK, "2. No Log Analytics workspaces found.",
        "3. Error connecting to Azure Resource Graph endpoint: " + throttled}},
      {"resource graph unreachable",
       {{graph, {.kind = fakeazure::Fault::Kind::kReset, .times = 2}}},
       HealthStatus::kError,
       {std::string("1. ") + kMetricsOK, std::string("2. ") + kLogsOK,
        "3. Error connecting to Azure Resource Graph endpoint: health check failed: "}},
      {"metrics failing, logs without workspace",
       {{"/subscriptions", {.status = 500, .body = "boom"}}, {workspaces, {.status = 200, .body = R"({"value":[]})"}}},
       HealthStatus::kUnknown,
       {"1. Error connecting to Azure Monitor endpoint: boom", "2. No Log Analytics workspaces found.",
        std::string("3. ") + kGraphOK}},
      {"metrics answer not a list",
       {{"/subscriptions", {.status = 200, .body = R"({"value":3})"}}},
       HealthStatus::kError,
       {"1. subscriptions answer member \"value\" is not a list", std::string("2. ") + kLogsOK,
        std::string("3. ") + kGraphOK}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults of the previous case must not leak into this one. Recorded requests are left alone,
    // since this test reads none of them.
    server_->ClearScripts();
    for (const auto& [path, fault] : c.faults) server_->Script(path, fault);
    // The subscription is configured although it equals the first listed one. When a case breaks
    // the subscription list, the workspace path would otherwise hold an empty id and miss the path
    // scripted above.
    CheckHealthResult r = Check(R"(,"subscriptionId":")" + std::string(kFirstSub) + "\"");
    EXPECT_EQ(r.Status, c.status);
    // A line that is not a success leads to this message for kUnknown as well as for kError.
    EXPECT_EQ(r.Message, kFailed);
    auto lines = DetailLines(r);
    ASSERT_EQ(lines.size(), 3u) << r.JSONDetails;
    for (size_t i = 0; i < 3; ++i) {
      // An empty expectation: only that the line is not a success.
      if (c.lines[i].empty()) {
        EXPECT_TRUE(lines[i].starts_with(std::to_string(i + 1) + ". ")) << lines[i];
        EXPECT_EQ(lines[i].find("Successfully"), std::string::npos) << lines[i];
      } else {
        // Only the start is compared, because the transport's own wording follows "health check
        // failed: ".
        EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
      }
    }
  }
}

TEST_F(HealthCheckTest, DetailsAreOneJSONTextWithEscapes) {
  const std::string body = R"({"error":{"message":"say \"hi\" to C:\\temp"}})";
  server_->Script("/subscriptions", {.status = 400, .body = body});
  CheckHealthResult r = Check(R"(,"subscriptionId":"s")");
  const std::string text = "1. Error connecting to Azure Monitor endpoint: " + body + "\n2. " + kLogsOK + "\n3. " + kGraphOK;
  std::string escaped;
  // Builds the expected text by hand, independent of the code under test. A body part \"hi becomes
  // \\\"hi, and the newline between two lines becomes the two characters \n.
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  // The layout is compared byte for byte, including the space after the colon and the one before
  // the closing brace, which a compact dump by the JSON library would not write.
  EXPECT_EQ(r.JSONDetails, "{\"verboseMessage\": \"" + escaped + "\" }");
  auto doc = nlohmann::json::parse(r.JSONDetails, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  // Reading the details back must give the unescaped text, so the escapes are valid JSON and not
  // merely the expected characters.
  EXPECT_EQ(doc["verboseMessage"], text);
  EXPECT_EQ(healthDetails("tab\there\x01"), "{\"verboseMessage\": \"tab\\there\\u0001\" }");
}

TEST_F(HealthCheckTest, TokenFailureShowsEntraIDsAnswerInEveryLine) {
  // The second argument gives the datasource a client secret that the token service refuses. The
  // subscription is configured, so the later checks do not depend on the list that fails.
  auto ds = Build(R"(,"subscriptionId":"s")", "wrong-secret");
  ASSERT_TRUE(ds);
  // A token failure is still a result with status kError; the call itself must not return an
  // error.
  auto r = ds->CheckHealth(HostContext(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, HealthStatus::kError);
  auto lines = DetailLines(*r);
  ASSERT_EQ(lines.size(), 3u);
  const std::string token = "health check failed: failed to retrieve Azure access token: ";
  EXPECT_TRUE(lines[0].starts_with("1. Error connecting to Azure Monitor endpoint: " + token)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("2. Error connecting to Azure Log Analytics endpoint: " + token)) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("3. Error connecting to Azure Resource Graph endpoint: " + token)) << lines[2];
  for (const auto& line : lines) EXPECT_NE(line.find("invalid_client"), std::string::npos) << line;
  // The refused secret must not show up in the text that is displayed to the user.
  EXPECT_EQ(r->JSONDetails.find("wrong-secret"), std::string::npos);
  // Neither service saw a request: the failure to get a token stops each check before it sends
  // anything.
  EXPECT_TRUE(ToService("management").empty());
  EXPECT_TRUE(ToService("loganalytics").empty());
}

}  // namespace
}  // namespace kv::azmon
