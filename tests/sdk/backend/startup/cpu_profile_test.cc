// The CPU profile and symbol endpoints, read back with the public pprof
// message definitions.
#include <httplib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "sdk/backend/profiling.h"
#include "tests/support/log_capture.h"
#include "tests/support/pprof_reader.h"

namespace kv::test_profile {

// Burns CPU where the profiler can see it, under a name the test looks for.
[[gnu::noinline]] double SpinForProfile(const std::atomic<bool>* stop) {
  double x = 0;
  while (!stop->load(std::memory_order_relaxed)) {
    for (int i = 1; i < 10000; ++i) x += std::sqrt(static_cast<double>(i)) / i;
  }
  return x;
}

}  // namespace kv::test_profile

namespace kv::sdk::backend {
namespace {

using ::testing::HasSubstr;

class ProfileEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start("127.0.0.1", "0", log::Logger(std::make_shared<test::LogCapture>()));
    port_ = server_.WaitForPort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { server_.Stop(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }

  ProfilingServer server_;
  int port_ = 0;
};

TEST_F(ProfileEndpoints, CPUProfileNamesTheBusyFunction) {
  std::atomic<bool> stop{false};
  std::thread busy([&] { test_profile::SpinForProfile(&stop); });
  std::optional<httplib::Result> second;
  std::thread profiler([&] {
    // A second profile while one runs is refused, not interleaved.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    second.emplace(client().Get("/debug/pprof/profile?seconds=1"));
  });
  auto res = client().Get("/debug/pprof/profile?seconds=2");
  profiler.join();
  stop = true;
  busy.join();

  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->status, 500);
  EXPECT_EQ((*second)->body, "Could not enable CPU profiling: cpu profiling already in use\n");

  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto p = test::ReadPprof(res->body);
  ASSERT_TRUE(p) << p.error().Message();
  auto str = [&](int64_t i) { return p->string_table(static_cast<int>(i)); };
  ASSERT_GT(p->string_table_size(), 0);
  EXPECT_EQ(p->string_table(0), "");
  ASSERT_EQ(p->sample_type_size(), 2);
  EXPECT_EQ(str(p->sample_type(0).type()) + "/" + str(p->sample_type(0).unit()), "samples/count");
  EXPECT_EQ(str(p->sample_type(1).type()) + "/" + str(p->sample_type(1).unit()), "cpu/nanoseconds");
  EXPECT_EQ(str(p->period_type().type()) + "/" + str(p->period_type().unit()), "cpu/nanoseconds");
  EXPECT_EQ(p->period(), 10000000);
  EXPECT_GE(p->duration_nanos(), 2000000000);
  EXPECT_GT(p->time_nanos(), 0);

  // Every reference resolves, and each sample's CPU time is its count times
  // the period.
  std::map<uint64_t, uint64_t> location_mapping;
  std::map<uint64_t, bool> mappings;
  for (const auto& m : p->mapping()) mappings[m.id()] = m.has_functions();
  for (const auto& l : p->location()) {
    location_mapping[l.id()] = l.mapping_id();
    if (l.mapping_id() != 0) {
      EXPECT_TRUE(mappings.contains(l.mapping_id())) << l.mapping_id();
    }
  }
  int64_t samples = 0;
  for (const auto& s : p->sample()) {
    ASSERT_EQ(s.value_size(), 2);
    EXPECT_EQ(s.value(1), s.value(0) * p->period());
    samples += s.value(0);
    for (uint64_t id : s.location_id()) EXPECT_TRUE(location_mapping.contains(id)) << id;
  }
  // One sample per 10 ms of CPU time; how much the spinning thread gets
  // depends on the machine's load, so only its presence is checked.
  EXPECT_GT(samples, 0);

  const auto own = test::SampledFunctions(*p, "test_sdk_backend_startup");
  EXPECT_THAT(std::vector<std::string>(own.begin(), own.end()),
              ::testing::Contains(HasSubstr("kv::test_profile::SpinForProfile(")));
}

TEST_F(ProfileEndpoints, SymbolLookupAndLimits) {
  auto c = client();
  auto plain = c.Get("/debug/pprof/symbol");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "num_symbols: 1\n");

  const auto addr = reinterpret_cast<uintptr_t>(&test_profile::SpinForProfile);
  char hex[32];
  std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(addr + 4));
  // Unknown and malformed addresses are left out of the answer.
  auto named = c.Post("/debug/pprof/symbol", std::string(hex) + "+0x1+zz", "text/plain");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->body,
            "num_symbols: 1\n" + std::string(hex) + " kv::test_profile::SpinForProfile(std::atomic<bool> const*)\n");
  auto by_query = c.Get(std::string("/debug/pprof/symbol?") + hex);
  ASSERT_TRUE(by_query);
  EXPECT_EQ(by_query->body, named->body);

  auto too_long = c.Get("/debug/pprof/profile?seconds=301");
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->status, 400);
  EXPECT_EQ(too_long->body, "profile duration exceeds the limit of 300 seconds\n");

  for (const char* name : {"trace", "delta_block", "delta_mutex"}) {
    auto r = c.Get(std::string("/debug/pprof/") + name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501) << name;
    EXPECT_THAT(r->body, HasSubstr("native code")) << name;
  }
}

}  // namespace
}  // namespace kv::sdk::backend
