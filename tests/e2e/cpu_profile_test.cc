// The CPU profile of the real executable while it answers queries, read
// with the public pprof message definitions, and its symbol look-ups.
#include <httplib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "azure_plugin_session.h"
#include "tests/support/pprof_reader.h"

namespace {

using ::testing::HasSubstr;

// A loopback port that was free a moment ago.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class CpuProfile : public e2e::AzurePluginSession {
 protected:
  CpuProfile() : port_(freePort()) {
    extra_env_ = {{"KV_PLUGIN_PROFILING_ENABLED", "true"}, {"KV_PLUGIN_PROFILING_PORT", std::to_string(port_)}};
  }
  int port_;
};

TEST_F(CpuProfile, NamesThePluginsOwnFunctionsWhileItServes) {
  ASSERT_TRUE(process_->WaitForStderr("Profiling enabled", std::chrono::seconds(5)));

  // Keep the plugin busy with queries while the profile runs.
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop) {
      pluginv2::QueryDataRequest req;
      for (int i = 0; i < 20; ++i) {
        auto* q = req.add_queries();
        q->set_refid("Q" + std::to_string(i));
        q->set_querytype("Azure Cost");
        q->set_json(R"({"refId":"Q","queryType":"Azure Cost","padding":")" + std::string(2000, 'x') + "\"}");
      }
      (void)session_->QueryData(std::move(req));
    }
  });
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  auto res = client.Get("/debug/pprof/profile?seconds=3");
  stop = true;
  load.join();

  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  auto p = kv::test::ReadPprof(res->body);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_GT(p->sample_size(), 0);

  const auto own = kv::test::SampledFunctions(*p, "/korvane-azure-monitor-datasource");
  std::vector<std::string> kv_functions;
  for (const auto& name : own) {
    if (name.starts_with("kv::")) kv_functions.push_back(name);
  }
  EXPECT_FALSE(kv_functions.empty()) << "functions of the executable seen: " << own.size();

  // The executable's mapping carries its build ID and is marked symbolized.
  bool exe_mapping = false;
  for (const auto& m : p->mapping()) {
    if (!p->string_table(static_cast<int>(m.filename())).ends_with("/korvane-azure-monitor-datasource")) continue;
    exe_mapping = true;
    EXPECT_TRUE(m.has_functions());
    EXPECT_FALSE(p->string_table(static_cast<int>(m.build_id())).empty());
  }
  EXPECT_TRUE(exe_mapping);

  // Symbol look-up of an address the profile holds names the same function.
  std::map<uint64_t, std::string> function_names;
  for (const auto& f : p->function()) function_names[f.id()] = p->string_table(static_cast<int>(f.name()));
  for (const auto& loc : p->location()) {
    if (loc.line_size() == 0 || !function_names[loc.line(0).function_id()].starts_with("kv::")) continue;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(loc.address()));
    auto sym = client.Post("/debug/pprof/symbol", hex, "text/plain");
    ASSERT_TRUE(sym);
    EXPECT_THAT(sym->body, HasSubstr(std::string(hex) + " kv::"));
    break;
  }
}

}  // namespace
