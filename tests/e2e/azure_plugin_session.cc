#include "azure_plugin_session.h"

#include <sys/wait.h>

#include <chrono>

#include "hostsim/handshake_line.h"
#include "tests/support/fake_azure_app.h"

namespace e2e {

void AzurePluginSession::SetUp() {
  auto s = kv::test::StartFakeAzureWithApp(kTenant, kClient, kSecret);
  ASSERT_TRUE(s) << s.error().Message();
  server_ = std::move(*s);

  hostsim::LaunchOptions opts;
  opts.plugin_path = std::string(KV_BINARY_DIR) + "/korvane-azure-monitor-datasource";
  // Entra ID is reached by the process-wide transport, which trusts the
  // fake's CA through the standard variable.
  opts.env = launch_env_;
  opts.env["SSL_CERT_FILE"] = server_->CAFile();
  auto p = hostsim::PluginProcess::Launch(opts);
  ASSERT_TRUE(p) << p.error().Message();
  process_ = std::move(*p);
  auto line = process_->ReadHandshakeLine();
  ASSERT_TRUE(line) << line.error().Message();
  auto hs = hostsim::ParseHandshake(*line, {});
  ASSERT_TRUE(hs) << hs.error().Message();
  auto session = hostsim::HostSession::Connect(*hs, nullptr);
  ASSERT_TRUE(session) << session.error().Message();
  session_ = std::move(*session);

  auto& pc = session_->plugin_context;
  pc.set_orgid(1);
  pc.set_pluginid("korvane-azure-monitor-datasource");
  (*pc.mutable_korvaneconfig())["KVAZPL_AZURE_CLOUDS_CONFIG"] = server_->CustomCloudsJSON("FakeAzure");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(3);
  ds->set_uid("e2e-azmon");
  ds->set_name("Azure Monitor e2e");
  ds->set_lastupdatedms(1);
  ds->set_jsondata(std::string(R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"FakeAzure",)") +
                   R"("tenantId":")" + kTenant + R"(","clientId":")" + kClient + R"("},"tlsAuthWithCACert":true})");
  (*ds->mutable_decryptedsecurejsondata())["azureClientSecret"] = kSecret;
  (*ds->mutable_decryptedsecurejsondata())["tlsCACert"] = server_->CAPem();
}

void AzurePluginSession::TearDown() {
  if (session_) {
    EXPECT_TRUE(session_->Shutdown());
    session_.reset();
  }
  if (process_) {
    auto status = process_->Wait(std::chrono::seconds(5));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the plugin did not stop cleanly";
    for (const auto& line : process_->StderrLines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

}  // namespace e2e
