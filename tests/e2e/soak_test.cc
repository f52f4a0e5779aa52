// Load through the real executable (make soak; skipped otherwise): 10,000
// metrics queries at 64 concurrent calls against fakeazure with 5% of the
// Azure answers faulted. Every error must come from a fault, resident memory
// after warm-up may grow by less than 5%, and the descriptors come back to
// their count at the start. Services that land later add their query to
// `kinds`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include "azure_plugin_session.h"
#include "tests/support/process_stats.h"

namespace {

using kv::fakeazure::Fault;

constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

class Soak : public e2e::AzurePluginSession {
 protected:
  void SetUp() override {
    if (!std::getenv("KV_SOAK")) GTEST_SKIP() << "set KV_SOAK=1 (make soak) to run";
    AzurePluginSession::SetUp();
  }

};

TEST_F(Soak, TenThousandQueriesWithFivePercentFaults) {
  const std::string path = e2e::SingleVMMetricsPath(kSub);
  const std::vector<Fault> faults = {
      {.status = 503, .body = "<html>busy</html>", .content_type = "text/html", .times = 1},
      {.kind = Fault::Kind::kReset, .times = 1},
      {.kind = Fault::Kind::kBadJSON, .status = 200, .times = 1},
      {.status = 429, .body = R"({"error":{"code":"TooManyRequests","message":"slow down"}})",
       .headers = {{"Retry-After", "1"}}, .times = 1},
  };
  const pluginv2::QueryDataRequest req = e2e::SingleVMMetricsRequest(kSub);
  const pid_t pid = process_->pid();
  const int fds_at_start = kv::test::OpenFileDescriptors(pid);

  std::atomic<int> next{0}, failed{0}, faulted{0}, transport_errors{0};
  std::mutex mu;
  std::vector<std::string> samples;
  auto run = [&](int total) {
    next = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < 64; ++w) {
      workers.emplace_back([&] {
        for (int i; (i = next++) < total;) {
          if (i % 20 == 0) {
            server_->Script(path, faults[(i / 20) % faults.size()]);
            ++faulted;
          }
          auto resp = session_->QueryData(req);
          if (!resp) {
            ++transport_errors;
            std::lock_guard lock(mu);
            if (samples.size() < 5) samples.push_back(resp.error().Message());
            continue;
          }
          const auto& a = resp->responses().at("A");
          if (!a.error().empty()) ++failed;
        }
      });
    }
    for (auto& t : workers) t.join();
  };

  run(1000);  // warm-up
  const long rss_warm = kv::test::ResidentKiB(pid);
  failed = 0;
  faulted = 0;
  run(10000);
  const long rss_end = kv::test::ResidentKiB(pid);
  server_->ClearScripts();

  EXPECT_EQ(transport_errors.load(), 0) << (samples.empty() ? "" : samples.front());
  // A reset on a reused connection is retried once, so a fault causes at
  // most one failed query, and a query fails only by a fault.
  EXPECT_LE(failed.load(), faulted.load());
  EXPECT_GT(failed.load(), 0) << "no fault reached a query";
  EXPECT_LT(rss_end, rss_warm + rss_warm / 20) << "resident memory grew from " << rss_warm << " KiB to " << rss_end;
  // Idle connections may close a moment after the last call.
  for (int i = 0; i < 50 && kv::test::OpenFileDescriptors(pid) > fds_at_start; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(kv::test::OpenFileDescriptors(pid), fds_at_start) << "descriptors did not come back";
}

}  // namespace
