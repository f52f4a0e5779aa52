#pragma once
// The real plugin executable launched the way the host launches it, with one
// datasource whose custom cloud ("FakeAzure") points at an in-process
// fakeazure and whose client-secret credentials the fake knows.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakeazure/server.h"
#include "hostsim/host_session.h"
#include "hostsim/plugin_process.h"

namespace e2e {

class AzurePluginSession : public ::testing::Test {
 protected:
  static constexpr char kTenant[] = "72f988bf-86f1-41af-91ab-2d7cd011db47";
  static constexpr char kClient[] = "client-e2e";
  static constexpr char kSecret[] = "E2e-Azure-Secr3t";

  void SetUp() override;
  // Stops the plugin, checks that it exits cleanly and that the secret is in
  // none of its log lines.
  void TearDown() override;

  // More variables for the plugin, set before SetUp.
  std::map<std::string, std::string> launch_env_;
  std::unique_ptr<kv::fakeazure::Server> server_;
  std::unique_ptr<hostsim::PluginProcess> process_;
  std::unique_ptr<hostsim::HostSession> session_;
};

}  // namespace e2e
