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
#include <map>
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
    // Each connection the plugin keeps alive holds a worker of the fake: two
    // pools of up to 64 (metrics and logs) and Entra ID's.
    fake_options_.worker_threads = 256;
    AzurePluginSession::SetUp();
    if (HasFatalFailure()) return;
    // Idle connections and HTTP handles close after two seconds, so the
    // descriptors can be compared with the pools empty.
    auto* ds = session_->plugin_context.mutable_datasourceinstancesettings();
    nlohmann::json settings = nlohmann::json::parse(ds->jsondata());
    settings["httpIdleConnTimeout"] = kIdleSeconds;
    ds->set_jsondata(settings.dump());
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

  static constexpr int kIdleSeconds = 2;
  static constexpr int kWarmUp = 2500;  // queries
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
      // Without "Retry-After": a 429 naming a wait holds every query of its
      // scope for that long, and here one fault is to fail one query.
      {.status = 429, .body = R"({"error":{"code":"TooManyRequests","message":"slow down"}})", .times = 1},
  };
  const pid_t pid = process_->pid();

  std::atomic<int> next{0}, failed{0}, faulted{0}, transport_errors{0};
  std::mutex mu;
  std::vector<std::string> samples;  // transport errors
  std::map<std::string, int> errors;  // query errors by their first words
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
            // Without the URL, whose time range differs per query.
            std::string kind = a.error();
            if (const auto url = kind.find("\"http"); url != std::string::npos) {
              kind.erase(url, kind.find('"', url + 1) - url + 1);
            }
            ++errors[kind.substr(0, 80)];
          }
        }
      });
    }
    for (auto& t : workers) t.join();
  };

  // Lets the idle connections and handles expire (libcurl counts idle time
  // in whole seconds), then sends one query of each kind, which closes them.
  auto settle = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * kIdleSeconds + 1500));
    for (const auto& [req, path] : kinds) {
      auto resp = session_->QueryData(pluginv2::QueryDataRequest(req));
      EXPECT_TRUE(resp && resp->responses().at("A").error().empty()) << "a query after the load failed";
    }
  };

  run(0, kWarmUp);  // caches fill, the allocator finds its size
  const long rss_warm = kv::test::ResidentKiB(pid);
  settle();
  const int fds_warm = kv::test::OpenFileDescriptors(pid);
  const std::string fd_kinds_warm = kv::test::DescriptorKinds(pid);
  failed = 0;
  faulted = 0;
  errors.clear();  // the kinds below are those of the counted queries
  std::string figures = "resident KiB after warm-up " + std::to_string(rss_warm);
  for (int q = 1; q <= 4; ++q) {
    run(kWarmUp + (q - 1) * 2500, kWarmUp + q * 2500);
    figures += ", after " + std::to_string(q * 2500) + " " + std::to_string(kv::test::ResidentKiB(pid));
  }
  const long rss_end = kv::test::ResidentKiB(pid);
  settle();
  const int fds_end = kv::test::OpenFileDescriptors(pid);
  figures += "; descriptors after warm-up " + std::to_string(fds_warm) + ", at the end " + std::to_string(fds_end);
  std::cout << "soak: " << figures << "; " << failed.load() << " failed queries, " << faulted.load()
            << " faults\n";
  server_->ClearScripts();

  EXPECT_EQ(transport_errors.load(), 0) << (samples.empty() ? "" : samples.front());
  // A reset on a reused connection is retried once, so a fault causes at
  // most one failed query, and a query fails only by a fault.
  std::string error_kinds;
  for (const auto& [kind, count] : errors) error_kinds += std::to_string(count) + " x " + kind + "\n";
  EXPECT_LE(failed.load(), faulted.load()) << "query errors:\n" << error_kinds;
  EXPECT_GT(failed.load(), 0) << "no fault reached a query";
  EXPECT_LT(rss_end, rss_warm + rss_warm / 20) << "resident memory grew from " << rss_warm << " KiB to " << rss_end;
  // With the pools empty again, nothing may be left of the load.
  EXPECT_LE(fds_end, fds_warm) << "descriptors did not come back; after warm-up:\n"
                               << fd_kinds_warm << "at the end:\n"
                               << kv::test::DescriptorKinds(pid);
}

}  // namespace
