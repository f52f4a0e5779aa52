// Throttle holds through the real executable: after Azure's 429 with a
// "Retry-After" the plugin stops asking Azure for that scope until the time
// it named, and every caller gets Azure's answer as if Azure had sent it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "checks.h"
#include "base/format.h"
#include "base/http_date.h"
#include "fakeazure/entra.h"
#include "fakeazure/resource_manager.h"
#include "tests/support/outbound_trap.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";
constexpr char kHeldMessage[] = "Azure is throttling this datasource: requests held until the time Azure named";
constexpr char kHeldCounter[] = "korvane_azure_monitor_plugin_held_requests_total";

// Takes a single digit: 3 gives "00000003-5b4a-...", the eight digits that the first group of a
// subscription ID has, while 10 would give nine.
std::string subscription(int n) { return "0000000" + std::to_string(n) + "-5b4a-4321-9876-0123456789ab"; }

// The tests set two counts against each other: the requests that reached the fake (Sent) and the
// plugin's own counter of held requests (Held). A held query raises the second and leaves the
// first where it was.
class ThrottleHolds : public e2e::AzurePluginSession {
 protected:
  void SetUp() override {
    // Comes before the base SetUp, so that the proxy settings are in place when the plugin starts.
    // TearDown reads what the trap caught.
    extra_env_ = trap_.ProxyEnvironment();
    AzurePluginSession::SetUp();
    // An ASSERT that fails in the base SetUp leaves only that function, so without this return the
    // lines below would use a session and a server that may not exist.
    if (HasFatalFailure()) return;
    // Frames are named after their subscription: each case's must exist.
    json subs = json::array({{{"subscriptionId", kSub}, {"displayName", "Korvane Demo Production"}}});
    // Covers subscription(1) to subscription(5), one for each case of the first test. A sixth case
    // there needs a higher bound here.
    for (int n = 1; n <= 5; ++n) {
      subs.push_back({{"subscriptionId", subscription(n)}, {"displayName", "Throttled " + std::to_string(n)}});
    }
    ASSERT_TRUE(server_->arm().SetSubscriptions(json{{"value", subs}}.dump()));
  }
  void TearDown() override {
    EXPECT_TRUE(trap_.Caught().empty()) << "the plugin reached for hosts that are not loopback:\n"
                                        << e2e::JoinLines(trap_.Caught());
    AzurePluginSession::TearDown();
  }

  // The answer of a metrics query of one machine in `sub`.
  pluginv2::DataResponse Query(const std::string& sub) {
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. A failed
    // call marks the test as failed and gives an empty response, whose error reads "".
    auto resp = session_->QueryData(e2e::SingleVMMetricsRequest(sub));
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp || !resp->responses().contains("A")) return {};
    return resp->responses().at("A");
  }
  size_t Sent(const std::string& sub) { return server_->RequestsTo(e2e::SingleVMMetricsPath(sub)).size(); }

  double Held(const std::string& service) {
    // A series that is not there counts as 0, so a test can ask before anything was held for the
    // service.
    return MetricValue(kHeldCounter, {R"(datasource_uid="e2e-azmon")", R"(service=")" + service + "\""}).value_or(0);
  }

  // The warnings that began holds, once `at_least` are there.
  std::vector<json> Warnings(size_t at_least = 1) { return LogMessages(kHeldMessage, at_least); }

  void SetJSONData(const std::function<void(json&)>& change) {
    // The settings travel in the context that the session sends along, so a change holds for the
    // queries made after it. Parsing and writing back keeps the keys that `change` does not touch.
    auto* ds = session_->plugin_context.mutable_datasourceinstancesettings();
    json data = json::parse(ds->jsondata());
    change(data);
    ds->set_jsondata(data.dump());
  }

  kv::test::OutboundTrap trap_;
};

// A warning without "until" yields "", which does not parse and fails the test. The cast brings
// the parsed time to the system clock's own tick, as sleep_until and the comparisons with now()
// use it.
SystemClock::time_point untilOf(const json& warning) {
  kv::base::SysTime t;
  EXPECT_TRUE(kv::base::ParseRFC3339(warning.value("until", ""), &t)) << warning.dump();
  return std::chrono::time_point_cast<SystemClock::duration>(t);
}

// Each case throttles a subscription of its own, so the holds stand side by side and no case meets
// the hold of an earlier one.
TEST_F(ThrottleHolds, HeldPerSubscriptionUntilTheTimeAzureNamed) {
  struct Case {
    std::string name;
    std::string sub;
    // A function, so that the HTTP date is counted from the moment its case runs and not from when
    // the table was built.
    std::function<std::string()> retry_after;
    std::chrono::seconds lasts;  // zero: no hold
  };
  const std::vector<Case> cases = {
      {"seconds", subscription(1), [] { return "1"; }, 1s},
      {"an HTTP date", subscription(2), [] { return kv::base::FormatHTTPDate(SystemClock::now() + 120s); }, 120s},
      {"five minutes at most", subscription(3), [] { return "3600"; }, 300s},
      {"no Retry-After", subscription(4), [] { return ""; }, 0s},
      {"a Retry-After that does not parse", subscription(5), [] { return "in a minute"; }, 0s},
  };
  // Holds begun so far. The warnings pile up over the whole test, so each case expects one more
  // than the last.
  size_t holds = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is served once. If the second query did reach the fake it would succeed, which is
    // how a hold and its absence are told apart.
    server_->Script(e2e::SingleVMMetricsPath(c.sub), kv::fakeazure::Throttled(c.retry_after(), 1));
    const auto before = SystemClock::now();
    const pluginv2::DataResponse azure = Query(c.sub);
    // Has to follow at once: the hold of the first case lasts only one second.
    const pluginv2::DataResponse again = Query(c.sub);
    const auto after = SystemClock::now();
    EXPECT_NE(azure.error(), "");
    EXPECT_EQ(azure.errorsource(), "downstream");
    if (c.lasts == 0s) {
      EXPECT_EQ(again.error(), "") << "nothing may be held";
      // Both queries reached the fake: the first took the 429, the second a normal answer.
      EXPECT_EQ(Sent(c.sub), 2u);
      continue;
    }
    // The same answer as Azure's, without asking Azure.
    EXPECT_EQ(again.error(), azure.error());
    EXPECT_EQ(again.errorsource(), "downstream");
    EXPECT_EQ(again.status(), azure.status());
    EXPECT_EQ(Sent(c.sub), 1u);
    EXPECT_EQ(Query(kSub).error(), "") << "another subscription is not held";

    ++holds;
    auto warnings = Warnings(holds);
    // Exactly one warning per hold: the query that was held must not add another. The newest one
    // is last, so back() belongs to this case.
    ASSERT_EQ(warnings.size(), holds);
    const json& w = warnings.back();
    EXPECT_EQ(w["@level"], "warn");
    EXPECT_EQ(w["datasource_uid"], "e2e-azmon");
    EXPECT_EQ(w["service"], "Azure Monitor");
    EXPECT_EQ(w["host"], kv::base::ToLower(server_->ServiceURL("management").substr(8)));
    const auto until = untilOf(w);
    // The 429 came between `before` and `after`, so the end lies between these two plus the
    // duration. The second of slack is for the HTTP date, which was made just before `before` and
    // has no fractions: 12:00:00.9 plus 120 s is written as 12:02:00.
    EXPECT_GE(until, before + c.lasts - 1s) << w.dump();
    EXPECT_LE(until, after + c.lasts) << w.dump();
  }
  // Counts held requests, not holds. They agree here because each of the three holding cases had
  // one query held, its second.
  EXPECT_EQ(Held("Azure Monitor"), holds);

  // The first hold ends after its second: Azure is asked again (and now
  // answers); the hold of the HTTP date still stands.
  std::this_thread::sleep_until(untilOf(Warnings().front()) + 50ms);
  EXPECT_EQ(Query(subscription(1)).error(), "");
  EXPECT_EQ(Sent(subscription(1)), 2u);
  EXPECT_NE(Query(subscription(2)).error(), "");
  EXPECT_EQ(Sent(subscription(2)), 1u);
  // Only the query of subscription(2) was added: the one of subscription(1) went to Azure.
  EXPECT_EQ(Held("Azure Monitor"), holds + 1);
}

// Resource calls hand Azure's response through, so a held one has to match in status, headers and
// body, where a query only shows its error.
TEST_F(ThrottleHolds, TheEditorGetsAzuresAnswer) {
  const std::string path = std::string("/subscriptions/") + kSub + "/locations";
  const std::string target = std::string("azuremonitor/subscriptions/") + kSub + "/locations?api-version=2022-12-01";
  server_->Script(path, kv::fakeazure::Throttled("60", 1));
  const auto azure = CallResource("GET", target);
  const auto held = CallResource("GET", target);
  EXPECT_EQ(server_->RequestsTo(path).size(), 1u);
  EXPECT_EQ(azure.status, 429);
  EXPECT_EQ(held.status, 429);
  // The header still carries the 60 that Azure sent.
  EXPECT_EQ(held.headers.at("Retry-After"), std::vector<std::string>{"60"});
  EXPECT_EQ(held.headers, azure.headers);
  EXPECT_EQ(held.body, azure.body);
  EXPECT_NE(held.body.find("TooManyRequests"), std::string::npos) << held.body;
}

// The regional batch host throttles: the query that meets the 429 falls
// back to the resource manager's batch endpoint, and so does the next one,
// at once and without asking the regional host.
TEST_F(ThrottleHolds, BatchQueriesFallBackAtOnceWhileTheRegionalHostIsHeld) {
  SetJSONData([](json& d) { d["batchAPIEnabled"] = true; });
  const std::string batch = std::string("/subscriptions/") + kSub + "/metrics:getBatch";
  server_->Script(batch, kv::fakeazure::Throttled("60"));
  // An ASSERT in here ends only the lambda, and the test goes on with its counts. Two frames are
  // expected, one for each machine.
  const auto query = [&] {
    auto resp = session_->QueryData(MetricsQueryRequest(e2e::CPUMetricsQuery(
        kSub, e2e::DemoVMResources(kSub, {"vm-web-01", "vm-web-02"}), {{"region", "westeurope"}})));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->responses().at("A").error(), "");
    EXPECT_EQ(resp->responses().at("A").frames_size(), 2);
  };
  query();
  EXPECT_EQ(server_->RequestsTo(batch).size(), 1u);
  EXPECT_EQ(server_->RequestsTo("/batch").size(), 1u);
  query();
  EXPECT_EQ(server_->RequestsTo(batch).size(), 1u) << "the held regional host was asked";
  EXPECT_EQ(server_->RequestsTo("/batch").size(), 2u);
  // The first query did ask the regional host, so only the second one counts as held.
  EXPECT_EQ(Held("Azure Monitor Batch Metrics"), 1);
  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["service"], "Azure Monitor Batch Metrics");
  EXPECT_TRUE(warnings[0].value("host", "").starts_with("westeurope.")) << warnings[0].dump();
}

// With the signed-in user's credentials each user has holds of their own.
TEST_F(ThrottleHolds, EachSignedInUserIsHeldAlone) {
  // The client ID and secret here must equal those put into the configuration below, which the
  // plugin presents to this endpoint.
  server_->entra().SetUserTokenEndpoint({.client_id = "user-identity-app", .client_secret = "User-Identity-Secret"});
  auto& cfg = *session_->plugin_context.mutable_korvaneconfig();
  cfg["KV_INSTANCE_FEATURE_TOGGLES_ENABLE"] = "azureMonitorEnableUserAuth";
  // Current-user credentials name no cloud: the host's default.
  cfg["KVAZPL_AZURE_CLOUD"] = "FakeAzure";
  cfg["KVAZPL_USER_IDENTITY_ENABLED"] = "true";
  cfg["KVAZPL_USER_IDENTITY_TOKEN_URL"] = server_->BaseURL() + kv::fakeazure::kUserTokenPath;
  cfg["KVAZPL_USER_IDENTITY_CLIENT_ID"] = "user-identity-app";
  cfg["KVAZPL_USER_IDENTITY_CLIENT_SECRET"] = "User-Identity-Secret";
  SetJSONData([](json& d) { d["azureCredentials"] = {{"authType", "currentuser"}, {"azureCloud", "FakeAzure"}}; });
  // Login and ID token change together, so that each name is a user with a token of its own.
  const auto as = [&](const std::string& login) {
    session_->plugin_context.mutable_user()->set_login(login);
    session_->headers["X-ID-Token"] = "id-token-of-" + login;
    return Query(kSub);
  };
  // One 429 for both users: alice's first query takes it up. Bob's query has the same path, and
  // succeeds only if it is sent.
  server_->Script(e2e::SingleVMMetricsPath(kSub), kv::fakeazure::Throttled("60", 1));
  EXPECT_NE(as("alice").error(), "");
  EXPECT_NE(as("alice").error(), "") << "alice is held";
  EXPECT_EQ(Sent(kSub), 1u);
  EXPECT_EQ(as("bob").error(), "") << "bob is not";
  EXPECT_EQ(Sent(kSub), 2u);
  EXPECT_EQ(Held("Azure Monitor"), 1);
}

// Entra ID's own 429 holds nothing: the next query asks for a token again.
TEST_F(ThrottleHolds, TokenRequestsAreNeverHeld) {
  const std::string token_path = kv::fakeazure::TenantTokenPath(kTenant);
  // Served once, so a second token request succeeds. Were it held, the second query would fail and
  // the count below would stay at 1.
  server_->Script(token_path, kv::fakeazure::Throttled("60", 1));
  EXPECT_NE(Query(kSub).error(), "");
  EXPECT_EQ(Query(kSub).error(), "");
  EXPECT_EQ(server_->RequestsTo(token_path).size(), 2u);
}

}  // namespace
