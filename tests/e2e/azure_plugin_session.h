#pragma once
// The real plugin executable launched the way the host launches it, with one
// datasource whose custom cloud ("FakeAzure") points at an in-process
// fakeazure and whose client-secret credentials the fake knows.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakeazure/server.h"
#include "hostsim/host_session.h"
#include "hostsim/plugin_process.h"
#include "tests/support/fake_azure_datasource.h"

namespace e2e {

using kv::test::ResourceAnswer;

// The subscription of the fakes' fixtures, its Log Analytics workspace and
// its Application Insights component "shop-web".
inline constexpr char kFixtureSubscription[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";
inline constexpr char kFixtureWorkspace[] =
    "/subscriptions/9f8e7d6c-5b4a-4321-9876-0123456789ab/resourceGroups/rg-logs/providers/"
    "Microsoft.OperationalInsights/workspaces/ws-prod";
inline constexpr char kFixtureComponent[] =
    "/subscriptions/9f8e7d6c-5b4a-4321-9876-0123456789ab/resourceGroups/rg-shop/providers/Microsoft.Insights/"
    "components/shop-web";

// Launches the real executable as the host does, with `env` added to the
// environment, and connects to it.
void LaunchPlugin(const std::map<std::string, std::string>& env, std::unique_ptr<hostsim::PluginProcess>* process,
                  std::unique_ptr<hostsim::HostSession>* session);

// The "resources" of a metrics query over the virtual machines `vms` of
// resource group "rg-demo".
nlohmann::json DemoVMResources(const std::string& subscription, const std::vector<std::string>& vms);
// A metrics query document "A" for the average "Percentage CPU" of
// `resources` with an automatic time grain; `extra` is merged into its
// "azureMonitor" object.
std::string CPUMetricsQuery(const std::string& subscription, const nlohmann::json& resources,
                            const nlohmann::json& extra = nlohmann::json::object());

// The path of the metrics of "vm-web-01" in resource group "rg-demo".
std::string SingleVMMetricsPath(const std::string& subscription);
// A query request for "Percentage CPU" of that machine over half an hour:
// Azure is asked once, at SingleVMMetricsPath.
pluginv2::QueryDataRequest SingleVMMetricsRequest(const std::string& subscription);

class AzurePluginSession : public ::testing::Test {
 protected:
  static constexpr char kTenant[] = "72f988bf-86f1-41af-91ab-2d7cd011db47";
  static constexpr char kClient[] = "client-e2e";
  static constexpr char kSecret[] = "E2e-Azure-Secr3t";

 public:
  // An Arrow query request holding one "Azure Monitor" query "A" over
  // 2024-05-01 10:00 to 10:30 UTC with a five-minute interval.
  static pluginv2::QueryDataRequest MetricsQueryRequest(const std::string& query_json);

 protected:

  void SetUp() override;
  // Stops the plugin, checks that it exits cleanly and that the secret is in
  // none of its log lines.
  void TearDown() override;
  // The editor's resource call `method` `target` (path and query below the
  // datasource's resources) with `body`, as the host makes it.
  ResourceAnswer CallResource(const std::string& method, const std::string& target, const std::string& body = "");
  // The value of the series of `metric` in the plugin's CollectMetrics whose
  // labels include all of `labels` (each as name="value").
  std::optional<double> MetricValue(const std::string& metric, const std::vector<std::string>& labels);
  // The plugin's log lines with the message `message`, parsed, once at
  // least `at_least` of them arrived (what there is after five seconds).
  std::vector<nlohmann::json> LogMessages(const std::string& message, size_t at_least = 1);

  // More environment for the plugin, and the fake's options; fill them
  // before SetUp runs.
  std::map<std::string, std::string> extra_env_;
  kv::fakeazure::Server::Options fake_options_;
  std::unique_ptr<kv::fakeazure::Server> server_;
  std::unique_ptr<hostsim::PluginProcess> process_;
  std::unique_ptr<hostsim::HostSession> session_;
};

}  // namespace e2e
