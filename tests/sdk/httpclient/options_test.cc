/*
 * Checks how HTTPClientOptions turns a datasource's JSON settings, its decrypted secrets and the
 * host configuration in the context into client options. Each test builds settings with
 * instance(), adds host values through hostConfig() where they matter, and reads the resulting
 * fields. Numbers of the wrong type become zero without complaint, while text settings of the
 * wrong type fail the whole call. Secrets travel in a separate map and are used only when a
 * matching plain setting asks for them.
 */
#include "sdk/httpclient/options.h"

#include <gtest/gtest.h>

#include "sdk/config/korvane_cfg.h"

namespace kv::sdk::httpclient {
namespace {

using namespace std::chrono_literals;

// The fixed name, UID and type come back as labels, and the UID also serves as the fallback proxy
// user name.
backend::DataSourceInstanceSettings instance(std::string json, std::map<std::string, std::string> secure = {}) {
  backend::DataSourceInstanceSettings s;
  s.ID = 7;
  s.UID = "ds-uid";
  s.Name = "Azure";
  s.Type = "korvane-azure-monitor-datasource";
  s.JSONData = std::move(json);
  s.DecryptedSecureJSONData = std::move(secure);
  return s;
}

// Host settings reach HTTPClientOptions through the context, so a plain background context stands
// for a host that has configured nothing.
Context hostConfig(std::map<std::string, std::string> cfg) {
  return config::WithKorvaneConfig(Context::Background(), config::KorvaneCfg(std::move(cfg)));
}

TEST(HTTPClientOptions, TimeoutsDefaultsAndSettings) {
  // An empty JSON object, not an empty string, is the "nothing set" case that yields the defaults
  // below.
  auto defaults = HTTPClientOptions(instance("{}"), Context::Background());
  ASSERT_TRUE(defaults) << defaults.error().Message();
  const TimeoutOptions& d = defaults->Timeouts;
  EXPECT_EQ(d.Timeout, 30s);
  EXPECT_EQ(d.DialTimeout, 10s);
  EXPECT_EQ(d.KeepAlive, 30s);
  EXPECT_EQ(d.TLSHandshakeTimeout, 10s);
  EXPECT_EQ(d.ExpectContinueTimeout, 1s);
  EXPECT_EQ(d.MaxConnsPerHost, 0);
  EXPECT_EQ(d.MaxIdleConns, 100);
  EXPECT_EQ(d.MaxIdleConnsPerHost, 100);
  EXPECT_EQ(d.IdleConnTimeout, 90s);

  // Whole seconds are taken; a member that is not a number gives zero.
  auto set = HTTPClientOptions(instance(R"({"timeout": 12.9, "dialTimeout": "5", "httpKeepAlive": 7,
      "httpTLSHandshakeTimeout": 3, "httpExpectContinueTimeout": 0, "httpMaxConnsPerHost": 4.7,
      "httpMaxIdleConns": null, "httpMaxIdleConnsPerHost": 2, "httpIdleConnTimeout": 60})"),
                               Context::Background());
  // Fractions are cut off, not rounded: 12.9 gives 12 seconds and 4.7 gives 4 connections.
  ASSERT_TRUE(set) << set.error().Message();
  const TimeoutOptions& t = set->Timeouts;
  EXPECT_EQ(t.Timeout, 12s);
  // The text "5" is not parsed. A member that is present but not a number gives zero and not the
  // default of 10 seconds.
  EXPECT_EQ(t.DialTimeout, 0s);
  EXPECT_EQ(t.KeepAlive, 7s);
  EXPECT_EQ(t.TLSHandshakeTimeout, 3s);
  EXPECT_EQ(t.ExpectContinueTimeout, 0s);
  EXPECT_EQ(t.MaxConnsPerHost, 4);
  // null counts as present too, so the default of 100 is lost.
  EXPECT_EQ(t.MaxIdleConns, 0);
  EXPECT_EQ(t.MaxIdleConnsPerHost, 2);
  EXPECT_EQ(t.IdleConnTimeout, 60s);

  auto labels = defaults->Labels;
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"datasource_name", "Azure"},
                                                         {"datasource_uid", "ds-uid"},
                                                         {"datasource_type", "korvane-azure-monitor-datasource"}}));
}

// The instance's own switch beats the plain user, and each source has its own password: "password"
// for the plain user, "basicAuthPassword" for the other two.
TEST(HTTPClientOptions, BasicAuthSources) {
  struct Case {
    std::string name;
    // Applied to settings that already hold both passwords, so a case names only what differs.
    std::function<void(backend::DataSourceInstanceSettings&)> change;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"instance switch", [](auto& s) {
         s.BasicAuthEnabled = true;
         s.BasicAuthUser = "inst";
         s.User = "plain";
       },
       std::pair<std::string, std::string>{"inst", "basic-pw"}},
      {"plain user", [](auto& s) { s.User = "plain"; }, std::pair<std::string, std::string>{"plain", "user-pw"}},
      {"json members", [](auto& s) { s.JSONData = R"({"basicAuth": true, "basicAuthUser": "json"})"; },
       std::pair<std::string, std::string>{"json", "basic-pw"}},
      {"none", [](auto& s) { s.JSONData = R"({"basicAuth": false, "basicAuthUser": "json"})"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both secrets are present in every case, so the password in the result shows which source was
    // chosen.
    auto s = instance("{}", {{"basicAuthPassword", "basic-pw"}, {"password", "user-pw"}});
    c.change(s);
    auto o = HTTPClientOptions(s, Context::Background());
    ASSERT_TRUE(o) << c.name << ": " << o.error().Message();
    // Compares presence first; without this the fields below could be read from an empty optional.
    ASSERT_EQ(o->BasicAuth.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(o->BasicAuth->User, c.want->first) << c.name;
      EXPECT_EQ(o->BasicAuth->Password, c.want->second) << c.name;
    }
  }
}

// Headers are numbered from 1 and read until a name is missing. Number 2 has a name but no secret
// value, so it is skipped and reading goes on to 3; number 4 has no name, so 5 is never reached.
TEST(HTTPClientOptions, CustomHeadersStopAtTheFirstGap) {
  auto o = HTTPClientOptions(
      instance(R"({"httpHeaderName1": "x-first", "httpHeaderName2": "X-NO-VALUE", "httpHeaderName3": "authorization",
                   "httpHeaderName5": "X-After-Gap"})",
               {{"httpHeaderValue1", "one"}, {"httpHeaderValue3", "Bearer custom"}, {"httpHeaderValue5", "five"}}),
      Context::Background());
  ASSERT_TRUE(o) << o.error().Message();
  // The name was given as "x-first"; lookup works with the canonical spelling.
  EXPECT_EQ(o->Header.Get("X-First"), "one");
  EXPECT_FALSE(o->Header.Has("X-No-Value"));
  EXPECT_EQ(o->Header.Get("Authorization"), "Bearer custom");
  EXPECT_FALSE(o->Header.Has("X-After-Gap"));
}

// All secrets are supplied in the first two calls, so what is left empty shows which switch
// governs which secret.
TEST(HTTPClientOptions, TLSSettings) {
  auto ca = HTTPClientOptions(instance(R"({"tlsAuthWithCACert": true, "serverName": "svc.example"})",
                                       {{"tlsCACert", "CA PEM"}, {"tlsClientCert", "CERT"}, {"tlsClientKey", "KEY"}}),
                              Context::Background());
  ASSERT_TRUE(ca && ca->TLS);
  EXPECT_EQ(ca->TLS->CACertificate, "CA PEM");
  EXPECT_EQ(ca->TLS->ServerName, "svc.example");
  // A client certificate is used only with "tlsAuth", so the stored one is left out here.
  EXPECT_EQ(ca->TLS->ClientCertificate, "");
  EXPECT_FALSE(ca->TLS->InsecureSkipVerify);

  auto client = HTTPClientOptions(instance(R"({"tlsAuth": true, "tlsSkipVerify": true})",
                                           {{"tlsCACert", "CA PEM"}, {"tlsClientCert", "CERT"}, {"tlsClientKey", "KEY"}}),
                                  Context::Background());
  ASSERT_TRUE(client && client->TLS);
  // The reverse: without "tlsAuthWithCACert" the stored CA is ignored.
  EXPECT_EQ(client->TLS->CACertificate, "");
  EXPECT_EQ(client->TLS->ClientCertificate, "CERT");
  EXPECT_EQ(client->TLS->ClientKey, "KEY");
  EXPECT_TRUE(client->TLS->InsecureSkipVerify);

  auto none = HTTPClientOptions(instance("{}"), Context::Background());
  ASSERT_TRUE(none);
  // With no TLS setting the options stay unset rather than holding an empty TLS block.
  EXPECT_FALSE(none->TLS);

  auto forced = HTTPClientOptions(instance("{}"), hostConfig({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "pluginsForceTls13"}}));
  ASSERT_TRUE(forced && forced->TLS);
  // 772 is 0x0304, the protocol number of TLS 1.3. With minimum and maximum equal, no other
  // version can be negotiated. The host's toggle creates the TLS block even though the datasource
  // asked for none.
  EXPECT_EQ(forced->TLS->MinVersion, 772);
  EXPECT_EQ(forced->TLS->MaxVersion, 772);
}

// The proxy needs two switches: the host must enable it and the datasource must ask for it.
TEST(HTTPClientOptions, SecureSocksProxy) {
  const std::map<std::string, std::string> proxy_on = {{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                                       {"KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1080"}};
  auto named = HTTPClientOptions(
      instance(R"({"enableSecureSocksProxy": true, "secureSocksProxyUsername": "alice", "timeout": 9})",
               {{"secureSocksProxyPassword", "pw"}}),
      hostConfig(proxy_on));
  ASSERT_TRUE(named) << named.error().Message();
  ASSERT_TRUE(named->ProxyOptions);
  EXPECT_TRUE(named->ProxyOptions->Enabled);
  EXPECT_EQ(named->ProxyOptions->Username, "alice");
  EXPECT_EQ(named->ProxyOptions->Password, "pw");
  // The proxy connection takes over the datasource's timeouts: 9 seconds as set, and the default
  // of 30 seconds for keep-alive.
  EXPECT_EQ(named->ProxyOptions->Timeout, 9s);
  EXPECT_EQ(named->ProxyOptions->KeepAlive, 30s);
  EXPECT_EQ(named->ProxyOptions->ClientCfg.ProxyAddress, "proxy:1080");

  auto by_uid = HTTPClientOptions(instance(R"({"enableSecureSocksProxy": true})"), hostConfig(proxy_on));
  ASSERT_TRUE(by_uid && by_uid->ProxyOptions);
  // Without a user name of its own, a datasource identifies itself to the proxy by its UID.
  EXPECT_EQ(by_uid->ProxyOptions->Username, "ds-uid");

  auto host_off = HTTPClientOptions(instance(R"({"enableSecureSocksProxy": true})"), Context::Background());
  ASSERT_TRUE(host_off);
  // A datasource cannot turn the proxy on by itself; its request is dropped without an error.
  EXPECT_FALSE(host_off->ProxyOptions);

  auto bad_host = HTTPClientOptions(
      instance("{}"), hostConfig({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                  {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "perhaps"}}));
  // This datasource does not ask for the proxy, yet an unreadable host value still fails the call,
  // and the message names the variable to correct.
  ASSERT_FALSE(bad_host);
  EXPECT_NE(bad_host.error().Message().find("KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE"), std::string::npos);
}

TEST(HTTPClientOptions, RefusedSettings) {
  // The sign-in and TLS cases also set a switch, so that the faulty member belongs to a feature in
  // use.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"basicAuth": true, "basicAuthUser": 5})", R"(invalid datasource settings: "basicAuthUser" must be a string)"},
      {R"({"tlsAuth": true, "serverName": ["x"]})", R"(invalid datasource settings: "serverName" must be a string)"},
      {R"({"httpHeaderName1": {}})", R"(invalid datasource settings: "httpHeaderName1" must be a string)"},
  };
  for (const auto& [json, want] : cases) {
    auto o = HTTPClientOptions(instance(json), Context::Background());
    ASSERT_FALSE(o) << json;
    EXPECT_EQ(o.error().Message(), want);
  }
  auto broken = HTTPClientOptions(instance("{not json"), Context::Background());
  // Only failure is checked for unparsable JSON, so the parser's wording may change.
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace kv::sdk::httpclient
