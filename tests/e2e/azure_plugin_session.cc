/*
 * Runs the real plugin binary as a child process against a fake Azure server and talks to it as
 * its host would. SetUp starts the server first, because the plugin's environment and settings
 * need its certificate and cloud description, then launches the plugin and fills in the context
 * for later calls. Free functions build queries for demo virtual machines, and the fixture's
 * methods send resource calls and read metrics and logs. TearDown stops the session before the
 * process and checks the exit and the log.
 */
#include "azure_plugin_session.h"

#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "hostsim/handshake_line.h"
#include "tests/support/fake_azure_app.h"

namespace e2e {

// The ASSERT macros return from the function they stand in, which must therefore be void; hence
// the results go out through pointers. A failure doesn't stop the caller, which has to check
// HasFatalFailure. The process is handed over before the handshake, so the caller owns it even if
// a later step fails.
void LaunchPlugin(const std::map<std::string, std::string>& env, std::unique_ptr<hostsim::PluginProcess>* process,
                  std::unique_ptr<hostsim::HostSession>* session) {
  hostsim::LaunchOptions opts;
  opts.plugin_path = std::string(KV_BINARY_DIR) + "/korvane-azure-monitor-datasource";
  opts.env = env;
  auto p = hostsim::PluginProcess::Launch(opts);
  ASSERT_TRUE(p) << p.error().Message();
  *process = std::move(*p);
  auto line = (*process)->ReadHandshakeLine();
  ASSERT_TRUE(line) << line.error().Message();
  auto hs = hostsim::ParseHandshake(*line, {});
  ASSERT_TRUE(hs) << hs.error().Message();
  auto s = hostsim::HostSession::Connect(*hs, nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  *session = std::move(*s);
}

std::string SingleVMMetricsPath(const std::string& subscription) {
  return "/subscriptions/" + subscription +
         "/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/vm-web-01/providers/"
         "microsoft.insights/metrics";
}

nlohmann::json DemoVMResources(const std::string& subscription, const std::vector<std::string>& vms) {
  // Starting from array() makes an empty vms give [] rather than null.
  nlohmann::json resources = nlohmann::json::array();
  for (const auto& vm : vms) {
    resources.push_back({{"subscription", subscription},
                         {"resourceGroup", "rg-demo"},
                         {"metricNamespace", "Microsoft.Compute/virtualMachines"},
                         {"resourceName", vm},
                         {"region", "westeurope"}});
  }
  return resources;
}

std::string CPUMetricsQuery(const std::string& subscription, const nlohmann::json& resources,
                            const nlohmann::json& extra) {
  nlohmann::json monitor = {{"resources", resources},
                            {"metricNamespace", "Microsoft.Compute/virtualMachines"},
                            {"metricName", "Percentage CPU"},
                            {"aggregation", "Average"},
                            {"timeGrain", "auto"}};
  // Keys in extra replace the defaults above or add to them: {"timeGrain": "PT5M"} overrides
  // "auto". It has to be an object, or update throws.
  monitor.update(extra);
  return nlohmann::json{
      {"refId", "A"}, {"queryType", "Azure Monitor"}, {"subscription", subscription}, {"azureMonitor", monitor}}
      .dump();
}

pluginv2::QueryDataRequest SingleVMMetricsRequest(const std::string& subscription) {
  return AzurePluginSession::MetricsQueryRequest(
      CPUMetricsQuery(subscription, DemoVMResources(subscription, {"vm-web-01"}), {{"timeGrain", "PT5M"}}));
}

void AzurePluginSession::SetUp() {
  auto s = kv::test::StartFakeAzureWithApp(kTenant, kClient, kSecret, fake_options_);
  ASSERT_TRUE(s) << s.error().Message();
  server_ = std::move(*s);

  // Entra ID is reached by the process-wide transport, which trusts the
  // fake's CA through the standard variable.
  std::map<std::string, std::string> env = {{"SSL_CERT_FILE", server_->CAFile()}};
  // insert skips keys that exist, so extra_env_ can add variables but can't replace SSL_CERT_FILE.
  env.insert(extra_env_.begin(), extra_env_.end());
  LaunchPlugin(env, &process_, &session_);
  // A failed launch returned only from LaunchPlugin; without this check the next line would use a
  // null session_.
  if (HasFatalFailure()) return;

  auto& pc = session_->plugin_context;
  pc.set_orgid(1);
  pc.set_pluginid("korvane-azure-monitor-datasource");
  (*pc.mutable_korvaneconfig())["KVAZPL_AZURE_CLOUDS_CONFIG"] = server_->CustomCloudsJSON("FakeAzure");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(3);
  ds->set_uid("e2e-azmon");
  ds->set_name("Azure Monitor e2e");
  ds->set_lastupdatedms(1);
  // azureCloud repeats the name given to CustomCloudsJSON above. The tenant and client go into the
  // JSON unescaped, so they must not contain quotes or backslashes.
  ds->set_jsondata(std::string(R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"FakeAzure",)") +
                   R"("tenantId":")" + kTenant + R"(","clientId":")" + kClient + R"("},"tlsAuthWithCACert":true})");
  (*ds->mutable_decryptedsecurejsondata())["azureClientSecret"] = kSecret;
  (*ds->mutable_decryptedsecurejsondata())["tlsCACert"] = server_->CAPem();
}

ResourceAnswer AzurePluginSession::CallResource(const std::string& method, const std::string& target,
                                                const std::string& body) {
  pluginv2::CallResourceRequest req;
  req.set_method(method);
  // The path stops before the query, while the URL below keeps it: "a?b=1" gives the path "a".
  // Without a question mark find returns npos and the whole target is taken.
  req.set_path(target.substr(0, target.find('?')));
  req.set_url("http://localhost:3000/api/datasources/uid/e2e-azmon/resources/" + target);
  req.set_body(body);
  auto resp = session_->CallResource(std::move(req));
  EXPECT_TRUE(resp) << resp.error().Message();
  ResourceAnswer out;
  // A failed or empty reply returns a default answer, with the failed call already recorded by the
  // EXPECT.
  if (!resp || resp->empty()) return out;
  // Status and headers come from the first message alone; the body is joined from all of them in
  // order.
  out.status = (*resp)[0].code();
  for (const auto& [name, list] : (*resp)[0].headers()) out.headers[name].assign(list.values().begin(), list.values().end());
  for (const auto& m : *resp) out.body += m.body();
  out.messages = static_cast<int>(resp->size());
  return out;
}

std::optional<double> AzurePluginSession::MetricValue(const std::string& metric,
                                                      const std::vector<std::string>& labels) {
  auto text = session_->CollectMetrics();
  EXPECT_TRUE(text) << text.error().Message();
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // The brace ends the name, so a longer metric name with the same prefix doesn't match, nor
    // does a sample without labels.
    if (!line.starts_with(metric + "{")) continue;
    bool all = true;
    // Each label is looked for as plain text anywhere in the line, and the first line holding them
    // all wins.
    for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
    if (all) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return std::nullopt;
}

std::vector<nlohmann::json> AzurePluginSession::LogMessages(const std::string& message, size_t at_least) {
  // Every pass reads all stderr lines again until at_least entries match or five seconds are over.
  // On a timeout it returns what it found, so callers must check the size.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<nlohmann::json> out;
    for (const auto& line : process_->StderrLines()) {
      // With exceptions off, a line that isn't JSON becomes a discarded value, which is_object
      // turns away.
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("@message", "") == message) out.push_back(std::move(entry));
    }
    // Lines reach the test a moment after the plugin wrote them.
    if (out.size() >= at_least || std::chrono::steady_clock::now() >= give_up) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pluginv2::QueryDataRequest AzurePluginSession::MetricsQueryRequest(const std::string& query_json) {
  pluginv2::QueryDataRequest req;
  req.set_format(pluginv2::ARROW);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_querytype("Azure Monitor");
  // Five minutes, so the half hour below holds six steps.
  q->set_intervalms(300000);
  q->set_maxdatapoints(1000);
  q->mutable_timerange()->set_fromepochms(1714557600000);  // 2024-05-01T10:00:00Z
  q->mutable_timerange()->set_toepochms(1714559400000);    // 2024-05-01T10:30:00Z
  q->set_json(query_json);
  return req;
}

void AzurePluginSession::TearDown() {
  // SetUp may have stopped early, so either pointer can be null. The session goes first: the
  // plugin has to be told to shut down before its exit is awaited.
  if (session_) {
    EXPECT_TRUE(session_->Shutdown());
    session_.reset();
  }
  if (process_) {
    auto status = process_->Wait(std::chrono::seconds(5));
    // A plugin killed by a signal fails at WIFEXITED; the exit status means something only after
    // that test.
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the plugin did not stop cleanly";
    // Checked after the wait, so that lines logged during shutdown are covered too: the client
    // secret must not appear in any of them.
    for (const auto& line : process_->StderrLines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

}  // namespace e2e
