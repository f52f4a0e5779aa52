/*
 * Exercises the steps that turn a datasource's stored settings into a working instance: reading
 * the host's Azure settings, choosing credentials, building routes with time limits, gating
 * current-user sign-in, checking the batch route and assembling the final record. The decoded
 * settings from decodeInstanceSettings feed both the route and the record steps, which take the
 * credentials as well. Failures come back as values, so the tests compare whole messages and,
 * where blame matters, the source found through SourceInChain. The last test covers two helpers
 * used when an HTTP client is built for a route.
 */
#include "azuremonitor/instance_steps.h"

#include <gtest/gtest.h>

#include "azuremonitor/http_client_steps.h"
#include "sdk/config/korvane_cfg.h"

namespace kv::azmon {
namespace {

namespace cred = azure::credentials;
namespace az = azure::settings;
using namespace std::chrono_literals;

// Copies each line into its own string, because the view passed in need not outlive the call. The
// test keeps a shared pointer to the sink so it can read the lines after the logger has written
// them. There is no locking, so it suits single-threaded use.
class MemorySink : public sdk::log::Sink {
 public:
  void WriteLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

Context withHostConfig(std::map<std::string, std::string> cfg) {
  return sdk::config::WithKorvaneConfig(Context::Background(), sdk::config::KorvaneCfg(std::move(cfg)));
}

TEST(InstanceSteps, AzureSettingsFailureIsLogged) {
  auto sink = std::make_shared<MemorySink>();
  sdk::log::Logger logger(sink);
  // This context carries no host configuration, so the value comes from the environment map, and
  // "maybe" does not parse as a bool.
  auto s = readAzureSettings(Context::Background(), base::MapEnv({{"KVAZPL_AZURE_AUTH_ENABLED", "maybe"}}), logger);
  ASSERT_FALSE(s.has_value());
  const std::string want =
      "invalid Azure configuration: environment variable 'KVAZPL_AZURE_AUTH_ENABLED' is invalid bool value 'maybe'";
  EXPECT_EQ(s.error().Message(), want);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find(R"("@message":"failed to read Azure settings from Korvane")"), std::string::npos);
  // The search includes the quotes around the field, so the logged error must equal the returned
  // message exactly. That works because the message holds only single quotes, which JSON does not
  // escape.
  EXPECT_NE(sink->lines[0].find(R"("error":")" + want + "\""), std::string::npos) << sink->lines[0];

  auto ok = readAzureSettings(withHostConfig({{"KVAZPL_AZURE_CLOUD", "AzureChinaCloud"}}), base::MapEnv({}), logger);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Cloud, "AzureChinaCloud");
  // The count is still one, so a successful read logs nothing.
  EXPECT_EQ(sink->lines.size(), 1u);
}

TEST(InstanceSteps, CredentialsWithDefaults) {
  az::AzureSettings managed;
  managed.ManagedIdentityEnabled = true;
  // An empty document names no credentials, so the default is derived from the host settings, and
  // enabled managed identity gives "msi".
  auto none = getInstanceCredentials(nlohmann::json::object(), {}, managed);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->AzureAuthType(), "msi");

  // Stored credentials win over the default, even though managed identity is enabled.
  auto own = getInstanceCredentials(nlohmann::json::parse(R"({"azureCredentials":{"authType":"workloadidentity"}})"),
                                    {}, managed);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((*own)->AzureAuthType(), "workloadidentity");

  auto bad = getInstanceCredentials(nlohmann::json::parse(R"({"azureCredentials":{"authType":"x"}})"), {}, managed);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "error getting credentials: the authentication type 'x' not supported");

  // A tenant and client without a secret is an error, not a reason to fall back to managed
  // identity. The downstream mark must survive the added "error getting credentials" prefix.
  auto downstream = getInstanceCredentials(nlohmann::json::parse(R"({"tenantId":"t","clientId":"c"})"), {}, managed);
  ASSERT_FALSE(downstream.has_value());
  EXPECT_EQ(downstream.error().Message(),
            "error getting credentials: unable to instantiate credentials, clientSecret must be set");
  EXPECT_EQ(SourceInChain(downstream.error()), ErrorSource::kDownstream);
}

TEST(InstanceSteps, RoutesGetTheirTimeLimits) {
  // The metrics limit of 12.5 seconds becomes 12500ms on the three metrics routes. The negative
  // logs limit counts as unset, so the logs routes take the general "timeout" of 20 seconds, as
  // does Resource Graph, which has no limit of its own here.
  const std::string raw = R"({"metricsTimeout":12.5,"logsTimeout":-1,"timeout":20})";
  auto decoded = decodeInstanceSettings(raw);
  ASSERT_TRUE(decoded.has_value());
  auto creds = std::make_shared<cred::AzureClientSecretCredentials>();
  creds->AzureCloud = "AzureCloud";
  auto routes = getInstanceRoutes(az::AzureSettings{}, creds, raw, *decoded);
  ASSERT_TRUE(routes.has_value()) << routes.error().Message();
  EXPECT_EQ(routes->at("Azure Monitor").Timeout, 12500ms);
  EXPECT_EQ(routes->at("Azure Portal").Timeout, 12500ms);
  EXPECT_EQ(routes->at("Azure Monitor Batch Metrics").Timeout, 12500ms);
  EXPECT_EQ(routes->at("Azure Resource Graph").Timeout, 20s);
  EXPECT_EQ(routes->at("Azure Log Analytics").Timeout, 20s);
  EXPECT_EQ(routes->at("spanseek").Timeout, 20s);

  // A customized route's own time limit is replaced too.
  const std::string custom = R"({"customizedRoutes":{"Azure Monitor":{"URL":"https://arm.localhost/","Timeout":5},
                                                      "Other":{"URL":"https://o.localhost/","Timeout":5}}})";
  auto custom_decoded = decodeInstanceSettings(custom);
  ASSERT_TRUE(custom_decoded.has_value());
  // Changing the cloud on the shared credentials object makes the next call take its routes from
  // customizedRoutes instead of the built-in tables.
  creds->AzureCloud = "AzureCustomizedCloud";
  auto custom_routes = getInstanceRoutes(az::AzureSettings{}, creds, custom, *custom_decoded);
  ASSERT_TRUE(custom_routes.has_value()) << custom_routes.error().Message();
  // The document's 5 is in nanoseconds and is discarded. "Azure Monitor" gets its 30 second
  // default, while "Other" is not a known service and ends up with zero.
  EXPECT_EQ(custom_routes->at("Azure Monitor").Timeout, 30s);
  EXPECT_EQ(custom_routes->at("Other").Timeout, 0s);
  EXPECT_TRUE(custom_routes->at("Azure Monitor").Scopes.empty());
}

TEST(InstanceSteps, CurrentUserNeedsTheHostToggle) {
  const cred::CredentialsPtr user = std::make_shared<cred::AadCurrentUserCredentials>();
  const cred::CredentialsPtr msi = std::make_shared<cred::AzureManagedIdentityCredentials>();
  const Context off = withHostConfig({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "somethingElse"}});
  // The toggles form a comma-separated list, and the wanted one is placed second so that looking
  // at the first entry alone would fail.
  const Context on = withHostConfig({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,azureMonitorEnableUserAuth"}});

  // A context without any host configuration must refuse just like one that lists a different
  // toggle.
  for (const Context& ctx : {off, Context::Background()}) {
    auto st = checkCurrentUserAllowed(ctx, user);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "current user authentication is not enabled for azure monitor");
    EXPECT_EQ(SourceInChain(st.error()), ErrorSource::kDownstream);
  }
  EXPECT_TRUE(checkCurrentUserAllowed(on, user).has_value());
  // Managed identity passes with the toggle off, because the gate applies to the current-user
  // kind.
  EXPECT_TRUE(checkCurrentUserAllowed(off, msi).has_value());
}

TEST(InstanceSteps, BatchRouteMustBeAbsolute) {
  // A map without the batch route is valid, so the check applies only when that route is present.
  EXPECT_TRUE(validateBatchRoute({}).has_value());
  EXPECT_TRUE(validateBatchRoute({{"Azure Monitor Batch Metrics", {"https://metrics.localhost", {}, {}, {}}}}));
  for (std::string url : {"/relative", "", "metrics.localhost", "https://"}) {
    auto st = validateBatchRoute({{"Azure Monitor Batch Metrics", {url, {}, {}, {}}}});
    ASSERT_FALSE(st.has_value()) << url;
    EXPECT_EQ(st.error().Message(), "invalid Azure Monitor Batch Metrics route URL \"" + url +
                                        "\": must be an absolute URL like https://eastus.metrics.monitor.azure.com");
  }
}

TEST(InstanceSteps, RecordAssembly) {
  auto decoded = decodeInstanceSettings(R"({"subscriptionId":"sub","interval":"1m"})");
  ASSERT_TRUE(decoded.has_value());
  const cred::CredentialsPtr msi = std::make_shared<cred::AzureManagedIdentityCredentials>();
  RouteMap routes = {{"Azure Monitor", {"https://arm.localhost/", {}, {}, 30s}}};
  auto info = newDatasourceInfo(msi, *decoded, {{"clientSecret", "s"}}, 42, routes);
  // This compares pointers, so the record must share the given credentials object and not hold a
  // clone.
  EXPECT_EQ(info.Credentials, msi);
  EXPECT_EQ(info.Settings.SubscriptionId, "sub");
  // The raw document is kept beside the typed settings, so members such as "interval" stay
  // readable.
  EXPECT_EQ(info.JSONData.at("interval"), "1m");
  EXPECT_EQ(info.DecryptedSecureJSONData.at("clientSecret"), "s");
  EXPECT_EQ(info.DatasourceID, 42);
  EXPECT_EQ(info.Routes, routes);
  EXPECT_TRUE(info.Services.empty());
  EXPECT_EQ(info.Namespace, "");
}

TEST(HTTPClientSteps, ClientSecretMustBeSet) {
  // A new object has an empty ClientSecret, which the check treats as not found.
  auto empty = std::make_shared<cred::AzureClientSecretCredentials>();
  auto st = checkRouteCredentials(empty);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to initialize HTTP Client: clientSecret not found");
  EXPECT_EQ(SourceInChain(st.error()), ErrorSource::kDownstream);

  auto with_secret = std::make_shared<cred::AzureClientSecretCredentials>();
  with_secret->ClientSecret = "s";
  EXPECT_TRUE(checkRouteCredentials(with_secret).has_value());
  // Only the client-secret kind carries the check.
  EXPECT_TRUE(checkRouteCredentials(std::make_shared<cred::AzureClientSecretOboCredentials>()).has_value());
  EXPECT_TRUE(checkRouteCredentials(std::make_shared<cred::AzureManagedIdentityCredentials>()).has_value());

  // Empty scopes are dropped and the order of the rest is kept, so {"", "a", "", "b"} becomes
  // {"a", "b"}. A route holding only an empty scope therefore counts as having none.
  EXPECT_EQ(routeAuthScopes({"u", {"", "a", "", "b"}, {}, {}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(routeAuthScopes({"u", {""}, {}, {}}).empty());
}

}  // namespace
}  // namespace kv::azmon
