// What operators of busy hosts see of the plugin's traffic to Azure, through
// the real executable: the remaining-quota gauges in CollectMetrics, and
// identical dashboard queries merged into one Azure request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/resource_manager.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";
const std::string kMetricsPath = std::string("/subscriptions/") + kSub + "/providers/microsoft.insights/metrics";

class AzureTraffic : public e2e::AzurePluginSession {
 protected:
  static pluginv2::QueryDataRequest DashboardQuery() {
    return MetricsQueryRequest(e2e::CPUMetricsQuery(kSub, e2e::DemoVMResources(kSub, {"vm-web-01", "vm-web-02"}),
                                                    {{"region", "westeurope"}}));
  }
};

TEST_F(AzureTraffic, RemainingQuotaIsAGaugeInCollectMetrics) {
  // Resource-manager reads so far (the subscription lookup and the metrics).
  const auto reads = [&] {
    int n = 0;
    for (const auto& r : server_->Requests()) n += r.path.starts_with("/subscriptions") ? 1 : 0;
    return n;
  };
  const std::string ds = R"(datasource_uid="e2e-azmon")";
  const std::string service = R"(service="Azure Monitor")";
  const std::string gauge = "korvane_azure_monitor_plugin_azure_quota_remaining";

  server_->arm().SetReadsRemaining(500);
  auto resp = session_->QueryData(DashboardQuery());
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(resp->responses().at("A").error(), "");
  ASSERT_EQ(server_->RequestsTo(kMetricsPath).size(), 1u);
  // The last read announced 500 less the reads before it.
  const int first = reads();
  ASSERT_GE(first, 1);
  EXPECT_EQ(MetricValue(gauge, {ds, service, R"(quota="subscription-reads")"}), 500 - (first - 1));
  EXPECT_EQ(MetricValue(gauge, {ds, service, R"(quota="tenant-reads")"}), 4 * (500 - (first - 1)));

  // Well under a tenth of the peak: one warning names the datasource.
  server_->ClearRequests();
  server_->arm().SetReadsRemaining(20);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(session_->QueryData(DashboardQuery()));
  EXPECT_EQ(MetricValue(gauge, {ds, service, R"(quota="subscription-reads")"}), 20 - (reads() - 1));
  int warnings = 0;
  for (const auto& line : process_->StderrLines()) {
    if (line.find("Azure quota nearly used up") != std::string::npos &&
        line.find("subscription-reads") != std::string::npos && line.find("e2e-azmon") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(AzureTraffic, IdenticalDashboardQueriesMakeOneAzureRequest) {
  constexpr int kViewers = 50;
  // The first query fetches the token and builds the instance.
  ASSERT_TRUE(session_->QueryData(DashboardQuery()));
  server_->ClearRequests();
  const auto merged = [&] {
    return MetricValue("korvane_azure_monitor_plugin_merged_requests_total",
                       {R"(datasource_uid="e2e-azmon")", R"(service="Azure Monitor")"})
        .value_or(0);
  };
  const double before = merged();
  // Azure answers once every other viewer waits for that answer.
  kv::fakeazure::Fault hold;
  hold.before_answer = [&] {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (merged() - before >= kViewers - 1) return;
      std::this_thread::sleep_for(5ms);
    }
  };
  server_->Script(kMetricsPath, hold);

  std::vector<std::string> errors(kViewers);
  std::vector<int> frames(kViewers, 0);
  std::vector<std::thread> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.emplace_back([&, i] {
      auto resp = session_->QueryData(DashboardQuery());
      if (!resp) {
        errors[i] = resp.error().Message();
        return;
      }
      errors[i] = resp->responses().at("A").error();
      frames[i] = resp->responses().at("A").frames_size();
    });
  }
  for (auto& v : viewers) v.join();
  for (int i = 0; i < kViewers; ++i) {
    EXPECT_EQ(errors[i], "") << "viewer " << i;
    EXPECT_EQ(frames[i], 2) << "viewer " << i;
  }
  EXPECT_EQ(server_->RequestsTo(kMetricsPath).size(), 1u);
  EXPECT_EQ(merged() - before, kViewers - 1);
}

}  // namespace
