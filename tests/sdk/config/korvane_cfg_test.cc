#include "sdk/config/korvane_cfg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sdk/log/logger.h"

namespace kv::sdk::config {
namespace {

KorvaneCfg cfgOf(std::map<std::string, std::string> m) { return KorvaneCfg(std::move(m)); }

TEST(KorvaneCfg, AbsentRecordAnswersEmpty) {
  KorvaneCfg cfg;
  EXPECT_EQ(cfg.Get("KV_RESPONSE_LIMIT"), "");
  EXPECT_TRUE(cfg.Config().empty());
  EXPECT_TRUE(cfg.GetFeatureToggles().enabled().empty());
  EXPECT_EQ(cfg.ResponseLimit(), 0);
  EXPECT_EQ(cfg.ProxyHash(), "");
  auto proxy = cfg.Proxy();
  ASSERT_TRUE(proxy.has_value());
  EXPECT_FALSE(proxy->has_value());
}

TEST(KorvaneCfg, FeatureTogglesKeepBlanksAfterCommas) {
  KorvaneCfg cfg = cfgOf({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "idForwarding, pluginsForceTls13,ttlPluginInstanceManager"}});
  const FeatureToggles t = cfg.GetFeatureToggles();
  EXPECT_TRUE(t.IsEnabled("idForwarding"));
  EXPECT_TRUE(t.IsEnabled(" pluginsForceTls13"));
  EXPECT_FALSE(t.IsEnabled("pluginsForceTls13"));
  EXPECT_TRUE(t.IsEnabled("ttlPluginInstanceManager"));
  EXPECT_FALSE(t.IsEnabled("idforwarding"));
  EXPECT_EQ(t.enabled().size(), 3u);

  EXPECT_TRUE(cfgOf({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}}).GetFeatureToggles().enabled().empty());
}

// The direct scan answers as the built set does, for every name a list
// holds or nearly holds.
TEST(KorvaneCfg, FeatureToggleEnabledMatchesTheSet) {
  const char* lists[] = {"", "a", "a,b", "a,,b", ",a", "a,", ",", "ab, a,b ", "idForwarding,idForwardingX"};
  const char* names[] = {"", "a", "b", " a", "b ", "ab", "A", "idForwarding", "idForwardingX", "idForward", ","};
  for (const char* list : lists) {
    const KorvaneCfg cfg = cfgOf({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", list}});
    const FeatureToggles set = cfg.GetFeatureToggles();
    for (const char* name : names) {
      EXPECT_EQ(cfg.FeatureToggleEnabled(name), set.IsEnabled(name)) << "list \"" << list << "\", name \"" << name << "\"";
    }
  }
  EXPECT_FALSE(KorvaneCfg().FeatureToggleEnabled(""));
  EXPECT_FALSE(cfgOf({}).FeatureToggleEnabled(""));
}

TEST(KorvaneCfg, ResponseLimit) {
  struct Case {
    std::string value;
    int64_t want;
  } cases[] = {
      {"1048576", 1048576},
      {"-3", -3},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},  // out of range
      {"10MB", 0},
      {" 5", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfgOf({{"KV_RESPONSE_LIMIT", c.value}}).ResponseLimit(), c.want) << c.value;
  }
}

TEST(KorvaneCfg, ProxyDisabledUnlessExactlyTrue) {
  for (const char* v : {"", "True", "1", "false"}) {
    auto r = cfgOf({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", v},
                         {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "yes"}})
                 .Proxy();
    ASSERT_TRUE(r.has_value()) << v;
    EXPECT_FALSE(r->has_value()) << v;
  }
}

TEST(KorvaneCfg, ProxyReadsEveryKey) {
  KorvaneCfg cfg = cfgOf({
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "T"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", "pem-one,pem-two"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", "/etc/c.pem"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", "cert-pem"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", "/etc/k.pem"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", "key-pem"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "/ca/a.pem /ca/b.pem"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "localhost:9443"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.localhost"},
  });
  auto r = cfg.Proxy();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  const ClientCfg& p = **r;
  EXPECT_TRUE(p.AllowInsecure);
  EXPECT_EQ(p.RootCAsVals, (std::vector<std::string>{"pem-one", "pem-two"}));
  EXPECT_EQ(p.ClientCert, "/etc/c.pem");
  EXPECT_EQ(p.ClientCertVal, "cert-pem");
  EXPECT_EQ(p.ClientKey, "/etc/k.pem");
  EXPECT_EQ(p.ClientKeyVal, "key-pem");
  EXPECT_EQ(p.RootCAs, (std::vector<std::string>{"/ca/a.pem", "/ca/b.pem"}));
  EXPECT_EQ(p.ProxyAddress, "localhost:9443");
  EXPECT_EQ(p.ServerName, "proxy.localhost");

  // Nothing but the switch: empty lists, secure.
  auto bare = cfgOf({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"}}).Proxy();
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_FALSE((*bare)->AllowInsecure);
  EXPECT_TRUE((*bare)->RootCAs.empty());
  EXPECT_TRUE((*bare)->RootCAsVals.empty());
}

TEST(KorvaneCfg, ProxyRejectsNonBooleanAllowInsecure) {
  auto r = cfgOf({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                       {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "yes"}})
               .Proxy();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "parsing KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: "
            "parsing \"yes\": invalid syntax");
}

// Captures what the process logger writes while alive.
class CapturedLog {
 public:
  CapturedLog() {
    file_ = std::tmpfile();
    log::SetProcessSinkFd(fileno(file_));
  }
  ~CapturedLog() {
    log::SetProcessSinkFd(2);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(KorvaneCfg, ProxyHash) {
  // "c2VjcmV0LWtleS1ieXRlc1hZWg==" is "secret-key-bytesXYZ"; its last three bytes are "XYZ".
  struct Case {
    std::string name;
    std::string value;
    std::string want;
    std::string warning;  // empty: no line expected
  } cases[] = {
      {"private key", "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWtleS1ieXRlc1hZWg==\n-----END PRIVATE KEY-----\n", "WFla", ""},
      {"text before the block",
       "junk\n-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWtleS1ieXRlc1hZWg==\n-----END PRIVATE KEY-----\n", "WFla", ""},
      {"not pem", "just some text", "", "ProxyHash(): key contents are not PEM-encoded"},
      {"certificate", "-----BEGIN CERTIFICATE-----\nc2VjcmV0LWtleS1ieXRlc1hZWg==\n-----END CERTIFICATE-----\n", "",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"rsa key", "-----BEGIN RSA PRIVATE KEY-----\nc2VjcmV0\n-----END RSA PRIVATE KEY-----\n", "",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"too short", "-----BEGIN PRIVATE KEY-----\nYWI=\n-----END PRIVATE KEY-----\n", "",
       "ProxyHash(): key contents too short"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    CapturedLog captured;
    EXPECT_EQ(cfgOf({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", c.value}}).ProxyHash(), c.want)
        << c.name;
    const std::string text = captured.Text();
    if (c.warning.empty()) {
      EXPECT_EQ(text, "") << c.name;
    } else {
      EXPECT_NE(text.find("\"@level\":\"warn\""), std::string::npos) << c.name << ": " << text;
      EXPECT_NE(text.find("\"@message\":\"" + c.warning + "\""), std::string::npos) << c.name << ": " << text;
      // The key itself never reaches the log.
      EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << c.name;
    }
  }
}

TEST(KorvaneCfg, OpenFeatureErrors) {
  const std::map<std::string, std::string> base = {
      {"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", "http://127.0.0.1:8080/ofrep"},
      {"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "ofrep"},
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    std::string want;
  } cases[] = {
      {"no url", {{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", ""}},
       "OpenFeature provider discovery not configured: KV_INSTANCE_OPENFEATURE_PROVIDER_URL is empty or not set. "
       "A more recent version of Korvane may be required"},
      {"no type", {{"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", ""}},
       "KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE is empty or not set although KV_INSTANCE_OPENFEATURE_PROVIDER_URL is set"},
      {"ttl with unit", {{"KV_INSTANCE_OPENFEATURE_CACHE_TTL", "30s"}},
       "parsing KV_INSTANCE_OPENFEATURE_CACHE_TTL, value must be an integer number of seconds: parsing \"30s\": "
       "invalid syntax"},
      {"negative ttl", {{"KV_INSTANCE_OPENFEATURE_CACHE_TTL", "-5"}},
       "parsing KV_INSTANCE_OPENFEATURE_CACHE_TTL, value must be a non-negative integer number of seconds"},
      {"ttl beyond a duration", {{"KV_INSTANCE_OPENFEATURE_CACHE_TTL", "9223372037"}},
       "parsing KV_INSTANCE_OPENFEATURE_CACHE_TTL, value 9223372037 is too large: the number of seconds does not fit "
       "in a duration"},
      {"number member", {{"KV_INSTANCE_OPENFEATURE_CONTEXT", R"({"env":"prod","tier":3})"}},
       "parsing KV_INSTANCE_OPENFEATURE_CONTEXT, value must be a JSON object of string attributes: member \"tier\" "
       "is a number, not a string"},
      {"array", {{"KV_INSTANCE_OPENFEATURE_CONTEXT", R"(["a"])"}},
       "parsing KV_INSTANCE_OPENFEATURE_CONTEXT, value must be a JSON object of string attributes: value is a JSON "
       "array, not an object"},
  };
  for (const auto& c : cases) {
    auto m = base;
    for (const auto& [k, v] : c.changes) m[k] = v;
    auto r = cfgOf(m).OpenFeature();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(Is(r.error(), ErrOpenFeatureNotConfigured()), c.name == "no url") << c.name;
  }
  // Broken JSON keeps the reader's reason after the fixed text.
  auto broken = cfgOf({{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", "u"},
                            {"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "ofrep"},
                            {"KV_INSTANCE_OPENFEATURE_CONTEXT", "{"}})
                    .OpenFeature();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with(
      "parsing KV_INSTANCE_OPENFEATURE_CONTEXT, value must be a JSON object of string attributes: "))
      << broken.error().Message();
  // An absent record is "not configured" too.
  auto absent = KorvaneCfg().OpenFeature();
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(Is(absent.error(), ErrOpenFeatureNotConfigured()));
}

TEST(KorvaneCfg, OpenFeatureValues) {
  struct Case {
    std::string ttl;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", std::chrono::nanoseconds(0)},
      {"0", std::chrono::nanoseconds(0)},
      {"45", std::chrono::seconds(45)},
      {"9223372036", std::chrono::seconds(9223372036)},
  };
  for (const auto& c : cases) {
    auto r = cfgOf({{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", "http://127.0.0.1:8080"},
                         {"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "ofrep"},
                         {"KV_INSTANCE_OPENFEATURE_CACHE_TTL", c.ttl},
                         {"KV_INSTANCE_OPENFEATURE_CONTEXT", R"({"env":"prod","region":"eu"})"}})
                 .OpenFeature();
    ASSERT_TRUE(r.has_value()) << c.ttl << ": " << r.error().Message();
    EXPECT_EQ(r->CacheTTL, c.want) << c.ttl;
    EXPECT_EQ(r->ProviderType, "ofrep");
    EXPECT_EQ(r->URL, "http://127.0.0.1:8080");
    EXPECT_EQ(r->ContextAttrs, (std::map<std::string, std::string>{{"env", "prod"}, {"region", "eu"}}));
  }
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(KorvaneCfg, EqualAndDiff) {
  const KorvaneCfg a = cfgOf({{"A", "1"}, {"B", "2"}, {"C", "3"}});
  const KorvaneCfg changed = cfgOf({{"A", "1"}, {"B", "20"}, {"C", "3"}});
  EXPECT_FALSE(a.Equal(changed));
  EXPECT_EQ(a.Diff(changed), std::vector<std::string>{"B"});
  EXPECT_EQ(changed.Diff(a), std::vector<std::string>{"B"});

  const KorvaneCfg same = cfgOf({{"C", "3"}, {"B", "2"}, {"A", "1"}});
  EXPECT_TRUE(a.Equal(same));
  EXPECT_TRUE(a.Diff(same).empty());

  const KorvaneCfg other_keys = cfgOf({{"A", "1"}, {"D", "3"}});
  EXPECT_FALSE(a.Equal(other_keys));
  EXPECT_EQ(sorted(a.Diff(other_keys)), (std::vector<std::string>{"B", "C", "D"}));

  const KorvaneCfg absent;
  EXPECT_TRUE(absent.Equal(KorvaneCfg()));
  EXPECT_TRUE(absent.Diff(KorvaneCfg()).empty());
  EXPECT_FALSE(absent.Equal(KorvaneCfg(std::map<std::string, std::string>{})));
  EXPECT_FALSE(a.Equal(absent));
  EXPECT_EQ(sorted(absent.Diff(a)), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(sorted(a.Diff(absent)), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(KorvaneCfg, Context) {
  EXPECT_FALSE(KorvaneConfigFromContext(Context::Background()).present());
  const Context ctx = WithKorvaneConfig(Context::Background(), cfgOf({{"KV_RESPONSE_LIMIT", "12"}}));
  EXPECT_EQ(KorvaneConfigFromContext(ctx).ResponseLimit(), 12);
}

}  // namespace
}  // namespace kv::sdk::config
