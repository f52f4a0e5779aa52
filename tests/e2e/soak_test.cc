// Load through the real executable (make soak; skipped otherwise): 10,000
// metrics and logs queries at 64 concurrent calls against fakeazure with 5% of the
// Azure answers faulted. Every error must come from a fault, resident memory
// after warm-up may grow by less than 5%, and the descriptors come back to
// their count at the start. Services that land later add their query to
// `kinds`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "checks.h"
#include "fakeazure/log_analytics.h"
#include "tests/support/process_stats.h"

namespace {

using kv::fakeazure::Fault;

constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

class Soak : public e2e::AzurePluginSession {
 protected:
  void SetUp() override {
    if (!std::getenv("KV_SOAK")) GTEST_SKIP() << "set KV_SOAK=1 (make soak) to run";
    AzurePluginSession::SetUp();
    if (HasFatalFailure()) return;
    logs_ = std::make_unique<kv::fakeazure::LogAnalytics>(*server_);
    ASSERT_TRUE(logs_->SetAnswerFixture("Perf", "loganalytics/perf_by_computer.json"));
  }

  // A Log Analytics query of a workspace; Azure is asked once, at the
  // second value.
  static std::pair<pluginv2::QueryDataRequest, std::string> LogsRequest() {
    const std::string workspace = std::string("/subscriptions/") + kSub +
                                  "/resourceGroups/rg-logs/providers/Microsoft.OperationalInsights/workspaces/ws-prod";
    pluginv2::QueryDataRequest req = MetricsQueryRequest(
        nlohmann::json{{"refId", "A"},
                       {"queryType", "Azure Log Analytics"},
                       {"azureLogAnalytics",
                        {{"query", "Perf | where $__timeFilter() | take 10"},
                         {"resources", {workspace}},
                         {"resultFormat", "time_series"}}}}
            .dump());
    req.mutable_queries(0)->set_querytype("Azure Log Analytics");
    return {req, "/v1" + workspace + "/query"};
  }

  std::unique_ptr<kv::fakeazure::LogAnalytics> logs_;
};

TEST_F(Soak, TenThousandQueriesWithFivePercentFaults) {
  // The kinds of query, taken in turn: a request and the Azure path it asks.
  const std::vector<std::pair<pluginv2::QueryDataRequest, std::string>> kinds = {
      {e2e::SingleVMMetricsRequest(kSub), e2e::SingleVMMetricsPath(kSub)},
      LogsRequest(),
  };
  const std::vector<Fault> faults = {
      {.status = 503, .body = "<html>busy</html>", .content_type = "text/html", .times = 1},
      {.kind = Fault::Kind::kReset, .times = 1},
      {.kind = Fault::Kind::kBadJSON, .status = 200, .times = 1},
      {.status = 429, .body = R"({"error":{"code":"TooManyRequests","message":"slow down"}})",
       .headers = {{"Retry-After", "1"}}, .times = 1},
  };
  const pid_t pid = process_->pid();

  std::atomic<int> next{0}, failed{0}, faulted{0}, transport_errors{0};
  std::mutex mu;
  std::vector<std::string> samples;  // transport errors
  std::vector<std::string> errors;   // query errors
  // Queries number `first` to `end` - 1.
  auto run = [&](int first, int end) {
    const int total = end;
    next = first;
    std::vector<std::thread> workers;
    for (int w = 0; w < 64; ++w) {
      workers.emplace_back([&] {
        for (int i; (i = next++) < total;) {
          const auto& [req, path] = kinds[i % kinds.size()];
          if (i / kinds.size() % 20 == 0) {
            server_->Script(path, faults[i / (20 * kinds.size()) % faults.size()]);
            ++faulted;
          }
          // Each query its own time range: identical concurrent requests
          // are merged into one Azure request, which would spread one
          // fault over many queries.
          pluginv2::QueryDataRequest distinct = req;
          auto* range = distinct.mutable_queries(0)->mutable_timerange();
          range->set_toepochms(range->toepochms() + 1000LL * i);
          auto resp = session_->QueryData(std::move(distinct));
          if (!resp) {
            ++transport_errors;
            std::lock_guard lock(mu);
            if (samples.size() < 5) samples.push_back(resp.error().Message());
            continue;
          }
          const auto& a = resp->responses().at("A");
          if (!a.error().empty()) {
            ++failed;
            std::lock_guard lock(mu);
            if (errors.size() < 5) errors.push_back(a.error());
          }
        }
      });
    }
    for (auto& t : workers) t.join();
  };

  run(0, 1000);  // warm-up: connection pools and caches fill
  const long rss_warm = kv::test::ResidentKiB(pid);
  const int fds_warm = kv::test::OpenFileDescriptors(pid);
  failed = 0;
  faulted = 0;
  std::string figures = "resident KiB after warm-up " + std::to_string(rss_warm);
  for (int q = 1; q <= 4; ++q) {
    run(1000 + (q - 1) * 2500, 1000 + q * 2500);
    figures += ", after " + std::to_string(q * 2500) + " " + std::to_string(kv::test::ResidentKiB(pid));
  }
  const long rss_end = kv::test::ResidentKiB(pid);
  figures += "; descriptors after warm-up " + std::to_string(fds_warm) + ", at the end " +
             std::to_string(kv::test::OpenFileDescriptors(pid));
  std::cout << "soak: " << figures << "; " << failed.load() << " failed queries, " << faulted.load()
            << " faults\n";
  server_->ClearScripts();

  EXPECT_EQ(transport_errors.load(), 0) << (samples.empty() ? "" : samples.front());
  // A reset on a reused connection is retried once, so a fault causes at
  // most one failed query, and a query fails only by a fault.
  EXPECT_LE(failed.load(), faulted.load()) << "query errors such as:\n" << e2e::JoinLines(errors);
  EXPECT_GT(failed.load(), 0) << "no fault reached a query";
  EXPECT_LT(rss_end, rss_warm + rss_warm / 20) << "resident memory grew from " << rss_warm << " KiB to " << rss_end;
  // The connection pools are full after the warm-up (they keep idle
  // connections for a while by design); nothing may be left beyond them.
  for (int i = 0; i < 50 && kv::test::OpenFileDescriptors(pid) > fds_warm; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(kv::test::OpenFileDescriptors(pid), fds_warm) << "descriptors did not come back";
}

}  // namespace
