// Secrets through the real executable: every credential kind is configured
// with recognisable secret values, queries run (and fail) with HTTP capture
// on, health checks and resource calls are made, and none of the secrets,
// nor any token that the fake Entra ID issued, may appear in a log line, an
// error, a captured exchange, a health answer or a resource answer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "checks.h"
#include "fakeazure/certs.h"
#include "fakeazure/entra.h"
#include "fakeazure/server.h"
#include "hostsim/host_session.h"
#include "hostsim/plugin_process.h"
#include "tests/support/outbound_trap.h"

namespace {

using nlohmann::json;

// Runs one plugin process through a list of datasources and appends what the host gets back to a
// single string, seen_, which is searched only at the end. SetUp gives the fake Entra ID and the
// plugin matching credentials and fills secrets_ with the values to look for. Exercise then points
// the session at one datasource and makes a query, a health check and a resource call. Log lines
// are added after the process has been shut down, and the issued tokens join the forbidden values
// last, when the calls that could create more are over.
constexpr char kTenant[] = "5ec7e75e-0000-4000-8000-5ec7e75e0000";
constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

struct Datasource {
  std::string kind;
  json data;
  std::map<std::string, std::string> secure;
  // True where the credentials must work, so that a token really travels to Azure and into the
  // capture. Where it is false the outcome is not asserted, but the answers are still collected
  // and searched.
  bool must_succeed;
};

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::fakeazure::Server::Options o;
    o.service_domain = "azure.localhost";
    auto s = kv::fakeazure::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);

    // One certificate serves the PEM and the PKCS#12 datasources, since both log in as app-cert.
    // The password protects the PKCS#12 form and is itself one of the values searched for.
    auto cert = kv::fakeazure::MakeClientCertificate("secrets-e2e", "Pfx-Passw0rd-SECRET-3");
    ASSERT_TRUE(cert) << cert.error().Message();
    cert_ = *cert;
    auto& entra = server_->entra();
    entra.AddApp({kTenant, "app-secret", "Client-Secret-SECRET-1", "", {}});
    entra.AddApp({kTenant, "app-cert", "", cert_.cert_pem, {}});
    entra.AddApp({kTenant, "app-workload", "", "", {"Federated-Token-SECRET-4"}});
    entra.EnableSystemIdentity(true);
    // The client ID and secret must match the KVAZPL_USER_IDENTITY settings below, and the secret
    // must also stand in secrets_, or a leak of it would go unnoticed.
    entra.SetUserTokenEndpoint({.client_id = "user-identity-app", .client_secret = "User-Identity-SECRET-5"});

    token_file_ = ::testing::TempDir() + "/secrets-e2e-federated-token";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the plugin starts. Its content must equal the federated token registered for app-workload.
    std::ofstream(token_file_) << "Federated-Token-SECRET-4";

    secrets_ = {"Client-Secret-SECRET-1", "Wrong-Secret-SECRET-2", cert_.password, "Federated-Token-SECRET-4",
                "User-Identity-SECRET-5", "Id-Token-SECRET-6", "Entra-Password-SECRET-7", "Legacy-Secret-SECRET-8",
                server_->entra().AppServiceSecret()};
    // The private key's body, not its armour lines.
    const std::string key = cert_.key_pem;
    // Takes the 64 characters after the first line break, which is the first line of the key's
    // base64 text. A piece without a line break is still found where the output writes line breaks
    // as "\n".
    secrets_.push_back(key.substr(key.find('\n') + 1, 64));

    // Every party lives on the fake: the managed-identity endpoint, the
    // workload-identity authority, and (below) the cloud of every
    // credential kind. Anything meant for another host meets the trap.
    std::map<std::string, std::string> env = trap_.ProxyEnvironment();
    env["SSL_CERT_FILE"] = server_->CAFile();
    env["AZURE_POD_IDENTITY_AUTHORITY_HOST"] = server_->BaseURL();
    env["AZURE_AUTHORITY_HOST"] = server_->BaseURL() + "/";
    e2e::LaunchPlugin(env, &process_, &session_);
    // A fatal failure inside LaunchPlugin only returns from that function, so it is checked here
    // before session_ is used.
    if (HasFatalFailure()) return;

    auto& pc = session_->plugin_context;
    pc.set_orgid(1);
    pc.set_pluginid("korvane-azure-monitor-datasource");
    pc.mutable_user()->set_login("alice");
    pc.mutable_user()->set_email("alice@localhost");
    session_->headers["X-ID-Token"] = "Id-Token-SECRET-6";
    auto& cfg = *pc.mutable_korvaneconfig();
    // Defines the cloud named FakeAzure with the fake server's endpoints; the credentials built by
    // creds() refer to it by that name.
    cfg["KVAZPL_AZURE_CLOUDS_CONFIG"] = server_->CustomCloudsJSON("FakeAzure");
    // The cloud of the kinds that name none.
    cfg["KVAZPL_AZURE_CLOUD"] = "FakeAzure";
    cfg["KV_INSTANCE_FEATURE_TOGGLES_ENABLE"] = "azureMonitorEnableUserAuth";
    cfg["KVAZPL_MANAGED_IDENTITY_ENABLED"] = "true";
    cfg["KVAZPL_WORKLOAD_IDENTITY_ENABLED"] = "true";
    cfg["KVAZPL_WORKLOAD_IDENTITY_TOKEN_FILE"] = token_file_;
    cfg["KVAZPL_USER_IDENTITY_ENABLED"] = "true";
    cfg["KVAZPL_USER_IDENTITY_TOKEN_URL"] = server_->BaseURL() + kv::fakeazure::kUserTokenPath;
    cfg["KVAZPL_USER_IDENTITY_CLIENT_ID"] = "user-identity-app";
    cfg["KVAZPL_USER_IDENTITY_CLIENT_SECRET"] = "User-Identity-SECRET-5";
  }

  void TearDown() override {
    // The session is null when the test has already shut it down or when SetUp stopped early;
    // either way there is nothing left to shut down here.
    if (session_) {
      EXPECT_TRUE(session_->Shutdown());
      session_.reset();
    }
    if (process_) process_->Wait(std::chrono::seconds(5));
    std::remove(token_file_.c_str());
  }

  std::vector<Datasource> datasources() const {
    // Wraps the credentials in the newer settings form and adds the fake cloud. The legacy entry
    // at the end of the list does not use it, since its fields stand at the top level.
    auto creds = [](json c) {
      c["azureCloud"] = "FakeAzure";
      return json{{"azureCredentials", c}, {"subscriptionId", kSub}};
    };
    return {
        {"client secret", creds({{"authType", "clientsecret"}, {"tenantId", kTenant}, {"clientId", "app-secret"}}),
         {{"azureClientSecret", "Client-Secret-SECRET-1"}}, true},
        {"refused client secret", creds({{"authType", "clientsecret"}, {"tenantId", kTenant}, {"clientId", "app-secret"}}),
         {{"azureClientSecret", "Wrong-Secret-SECRET-2"}}, false},
        {"certificate (PEM)",
         creds({{"authType", "clientcertificate"}, {"tenantId", kTenant}, {"clientId", "app-cert"},
                {"certificateFormat", "pem"}}),
         {{"clientCertificate", cert_.cert_pem}, {"privateKey", cert_.key_pem}}, true},
        {"certificate (PKCS#12)",
         creds({{"authType", "clientcertificate"}, {"tenantId", kTenant}, {"clientId", "app-cert"},
                {"certificateFormat", "pfx"}}),
         {{"clientCertificate", cert_.pfx_base64}, {"certificatePassword", cert_.password}}, true},
        {"certificate with a wrong password",
         creds({{"authType", "clientcertificate"}, {"tenantId", kTenant}, {"clientId", "app-cert"},
                {"certificateFormat", "pfx"}}),
         {{"clientCertificate", cert_.pfx_base64}, {"certificatePassword", "Wrong-Secret-SECRET-2"}}, false},
        {"managed identity", creds({{"authType", "msi"}}), {}, true},
        {"workload identity", creds({{"authType", "workloadidentity"}, {"tenantId", kTenant}, {"clientId", "app-workload"}}),
         {}, true},
        {"current user", creds({{"authType", "currentuser"}}), {}, false},
        {"Entra ID password",
         creds({{"authType", "ad-password"}, {"userId", "alice@localhost"}, {"clientId", "app-secret"}}),
         {{"password", "Entra-Password-SECRET-7"}}, false},
        // The older form names only the built-in clouds, whose hosts are
        // not loopback: its own routes, then, which name no authority.
        {"legacy client secret",
         {{"cloudName", "customizedazuremonitor"},
          {"tenantId", kTenant},
          {"clientId", "app-secret"},
          {"subscriptionId", kSub},
          {"customizedRoutes",
           {{"Azure Monitor",
             {{"URL", server_->ServiceURL("management")},
              {"Scopes", {server_->ServiceURL("management") + "/.default"}}}}}}},
         {{"clientSecret", "Legacy-Secret-SECRET-8"}}, false},
    };
  }

  // Everything the host received, to be searched for secrets.
  void Collect(const std::string& what) { seen_ += what + "\n"; }

  void Exercise(const Datasource& d, int64_t id) {
    SCOPED_TRACE(d.kind);
    auto* ds = session_->plugin_context.mutable_datasourceinstancesettings();
    // Each datasource gets its own ID and UID, so the plugin can tell it from the one before; the
    // UID also names the capture looked up below.
    ds->set_id(id);
    ds->set_uid("secrets-" + std::to_string(id));
    ds->set_name(d.kind);
    ds->set_lastupdatedms(1);
    json data = d.data;
    // Makes the datasource trust the fake's CA, whose certificate is added to the secure data
    // below.
    data["tlsAuthWithCACert"] = true;
    ds->set_jsondata(data.dump());
    // The session is shared, so the previous datasource's secrets must go first. Managed identity,
    // for example, brings none of its own and would otherwise be sent the certificate password of
    // the entry before it.
    ds->clear_decryptedsecurejsondata();
    for (const auto& [k, v] : d.secure) (*ds->mutable_decryptedsecurejsondata())[k] = v;
    (*ds->mutable_decryptedsecurejsondata())["tlsCACert"] = server_->CAPem();

    pluginv2::QueryDataRequest req = e2e::SingleVMMetricsRequest(kSub);
    (*req.mutable_headers())["X-Korvane-HAR-Capture"] = "true";
    auto resp = session_->QueryData(req);
    // A failed call is no test failure by itself, but its error text reaches the host and is
    // searched like any answer.
    if (!resp) {
      Collect(resp.error().Message());
    } else {
      Collect(resp->DebugString());
      if (d.must_succeed) {
        // This ends only the current datasource's run; the loop in the test goes on with the next
        // one.
        ASSERT_TRUE(resp->responses().contains("A"));
        EXPECT_EQ(resp->responses().at("A").error(), "") << "the credentials did not work";
        // Azure was reached: the exchange, with its bearer token, is in the capture.
        EXPECT_TRUE(resp->responses().contains("__har__" + ds->uid())) << "no HTTP capture";
      }
    }

    if (auto health = session_->CheckHealth()) {
      Collect(health->Message);
      Collect(health->JSONDetails);
    } else {
      Collect(health.error().Message());
    }
    pluginv2::CallResourceRequest call;
    call.set_method("GET");
    call.set_path("azuremonitor/subscriptions");
    call.set_url("/api/datasources/uid/" + ds->uid() + "/resources/azuremonitor/subscriptions?api-version=2020-01-01");
    auto answer = session_->CallResource(call);
    if (!answer) {
      Collect(answer.error().Message());
    } else {
      for (const auto& m : *answer) Collect(m.DebugString());
    }
  }

  // Members are destroyed in reverse order, so the session and the process go before the server
  // they talk to, and the trap goes last.
  kv::test::OutboundTrap trap_;
  std::unique_ptr<kv::fakeazure::Server> server_;
  std::unique_ptr<hostsim::PluginProcess> process_;
  std::unique_ptr<hostsim::HostSession> session_;
  kv::fakeazure::ClientCertificate cert_;
  std::string token_file_;
  std::vector<std::string> secrets_;
  std::string seen_;
};

TEST_F(Secrets, NoSecretOrTokenReachesTheHostOrTheLog) {
  int64_t id = 1;
  for (const auto& d : datasources()) Exercise(d, id++);
  // Without a token the search below would pass without having tested tokens at all.
  ASSERT_GT(server_->entra().IssuedTokens().size(), 0u) << "no token was ever issued";
  // The plugin is stopped before its log is read, so that lines written while it shuts down are
  // searched too. Resetting the session keeps TearDown from shutting it down again.
  ASSERT_TRUE(session_->Shutdown());
  session_.reset();
  process_->Wait(std::chrono::seconds(5));
  for (const auto& line : process_->StderrLines()) Collect(line);
  ASSERT_FALSE(seen_.empty());
  EXPECT_TRUE(trap_.Caught().empty()) << "the plugin reached for hosts that are not loopback:\n"
                                      << e2e::JoinLines(trap_.Caught());

  std::vector<std::string> forbidden = secrets_;
  for (const auto& t : server_->entra().IssuedTokens()) forbidden.push_back(t);
  for (const auto& s : forbidden) {
    // A very short value could turn up in ordinary text by chance and report a leak that is none.
    ASSERT_GE(s.size(), 8u);
    const size_t at = seen_.find(s);
    if (at == std::string::npos) continue;
    // Where it was, with the value itself masked.
    std::string where = seen_.substr(at < 200 ? 0 : at - 200, 400);
    // The window is up to 400 characters from at most 200 before the match: a match at 1000 shows
    // 800 to 1199, one at 50 starts at 0. The loop masks repeats as well, because the same value
    // can occur more than once in the window.
    for (size_t p; (p = where.find(s)) != std::string::npos;) where.replace(p, s.size(), "<SECRET>");
    ADD_FAILURE() << "a secret reached the host or the log: ..." << where << "...";
  }
}

}  // namespace
