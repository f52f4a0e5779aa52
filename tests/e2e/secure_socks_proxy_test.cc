// A datasource behind the host's secure SOCKS proxy, through the real
// executable: its Azure requests pass the proxy inside TLS that only Azure
// can read, and a proxy that refuses the host leaves Azure untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/certs.h"
#include "fakeazure/secure_socks_proxy.h"

namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Starts a SOCKS proxy inside the test, points the datasource at it, and runs one metrics query.
// The result is judged from three sides: the answer the host gets, the tunnels or refusals the
// proxy recorded, and the requests that reached the fake Azure. UseProxy must come before the
// query, since it only edits the plugin context that the session sends along. The two tests differ
// in whose certificate the proxy accepts.
constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";
constexpr char kProxyPassword[] = "Pr0xy-pass";

class SecureSocksProxy : public e2e::AzurePluginSession {
 protected:
  // Points the datasource at the proxy, with the host's proxy settings as
  // the host sends them in its configuration.
  void UseProxy(const kv::fakeazure::SecureSocksProxy& proxy, const kv::fakeazure::ClientCertificate& host_cert) {
    auto& cfg = *session_->plugin_context.mutable_korvaneconfig();
    cfg["KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED"] = "true";
    cfg["KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL"] = host_cert.cert_pem;
    cfg["KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL"] = host_cert.key_pem;
    cfg["KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS"] = proxy.CAPem();
    cfg["KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS"] = proxy.Address();
    // The name the proxy's certificate is checked against, given apart from the address dialled.
    cfg["KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME"] = "localhost";
    auto* ds = session_->plugin_context.mutable_datasourceinstancesettings();
    // The settings are parsed and extended rather than replaced, so those already in place are
    // kept.
    json settings = json::parse(ds->jsondata());
    settings["enableSecureSocksProxy"] = true;
    ds->set_jsondata(settings.dump());
    (*ds->mutable_decryptedsecurejsondata())["secureSocksProxyPassword"] = kProxyPassword;
  }

  pluginv2::DataResponse RunMetricsQuery() {
    auto resp = session_->QueryData(e2e::SingleVMMetricsRequest(kSub));
    EXPECT_TRUE(resp) << resp.error().Message();
    // An empty response has no error text, so a caller expecting success must also check that
    // frames came back.
    if (!resp || !resp->responses().contains("A")) return {};
    return resp->responses().at("A");
  }

  std::vector<kv::fakeazure::RecordedRequest> MetricsRequests() const {
    std::vector<kv::fakeazure::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      // The path starts with the resource's own ID, so only its ending is compared; token and
      // other requests are left out.
      if (r.path.ends_with("/providers/microsoft.insights/metrics")) out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(SecureSocksProxy, AzureIsQueriedThroughTheProxyWhichCannotReadTheToken) {
  auto host_cert = kv::fakeazure::MakeClientCertificate("korvane-host", "");
  ASSERT_TRUE(host_cert) << host_cert.error().Message();
  // The host's certificate doubles as the CA that the proxy checks clients against, so this host
  // is let in.
  auto proxy = kv::fakeazure::SecureSocksProxy::Start(
      {.client_ca_pem = host_cert->cert_pem, .username = "e2e-azmon", .password = kProxyPassword});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  UseProxy(**proxy, *host_cert);

  const auto a = RunMetricsQuery();
  EXPECT_EQ(a.error(), "");
  EXPECT_GT(a.frames_size(), 0);

  const auto sent = MetricsRequests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string auth = sent[0].header.Get("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer "));
  const std::string token = auth.substr(7);
  // The token is searched for in the proxied bytes below, and a very short one could match there
  // by chance.
  ASSERT_GT(token.size(), 20u);

  // The resource manager was reached through the proxy, by name, as the
  // datasource (its UID is the proxy user).
  const std::string management = server_->ServiceURL("management").substr(std::string("https://").size());
  const auto tunnels = (*proxy)->Tunnels();
  ASSERT_FALSE(tunnels.empty());
  bool reached_management = false;
  for (const auto& t : tunnels) {
    SCOPED_TRACE(t.target);
    // Tunnels to other hosts are allowed, but at least one must lead to the resource manager; the
    // checks below hold for each of them.
    reached_management |= t.target == management;
    EXPECT_EQ(t.username, "e2e-azmon");
    EXPECT_EQ(t.password, kProxyPassword);
    EXPECT_THAT(t.client_subject, HasSubstr("CN=korvane-host"));
    EXPECT_EQ(t.upstream.find(token), std::string::npos) << "the proxy saw the bearer token";
    EXPECT_EQ(t.upstream.find("Bearer"), std::string::npos);
    EXPECT_EQ(t.upstream.find("microsoft.insights"), std::string::npos);
  }
  EXPECT_TRUE(reached_management);

  // Dial times are measured per datasource.
  auto metrics = session_->CollectMetrics();
  ASSERT_TRUE(metrics) << metrics.error().Message();
  // The series is labelled with the datasource's name, whereas the proxy user above is its UID.
  EXPECT_THAT(*metrics, HasSubstr("korvane_secure_socks_requests_duration_count{code=\"0\",datasource=\"Azure "
                                  "Monitor e2e\""));
}

TEST_F(SecureSocksProxy, AProxyThatRefusesTheHostLeavesAzureUntouched) {
  auto host_cert = kv::fakeazure::MakeClientCertificate("korvane-host", "");
  auto other = kv::fakeazure::MakeClientCertificate("someone-else", "");
  ASSERT_TRUE(host_cert && other);
  // The proxy trusts another client certificate only.
  auto proxy = kv::fakeazure::SecureSocksProxy::Start({.client_ca_pem = other->cert_pem});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  UseProxy(**proxy, *host_cert);

  const auto a = RunMetricsQuery();
  // The error names the proxy's address, which places the failure in the connection to the proxy
  // and not in an answer from Azure.
  EXPECT_THAT(a.error(), HasSubstr("socks connect tcp " + (*proxy)->Address() + "->"));
  EXPECT_EQ(a.errorsource(), "downstream");
  EXPECT_TRUE((*proxy)->Tunnels().empty());
  // A refusal on record shows that the plugin did try the proxy; without it, the absence of
  // tunnels would also fit a plugin that never dialled.
  EXPECT_FALSE((*proxy)->Refusals().empty());
  EXPECT_TRUE(MetricsRequests().empty());
}

}  // namespace
