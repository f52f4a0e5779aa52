/*
 * Covers the two sources of Azure settings, environment variables and the host configuration
 * carried in a context, and the choice between them. ReadFromEnv accepts several spellings of a
 * boolean and returns an error for others. ReadFromContext returns no error: it gives the settings
 * with a flag that tells whether the configuration held an Azure setting. ReadSettings uses the
 * context when that flag is set and otherwise the environment, never a mix. Most checks are tables
 * whose rows pair a set of variables with the expected error or a function that inspects the
 * settings.
 */
#include "azure/settings/read_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "azure/settings/clouds.h"
#include "sdk/config/korvane_cfg.h"

namespace kv::azure::settings {
namespace {

using Env = std::map<std::string, std::string>;

// Keeps log lines for later inspection. It copies each one, because a string_view need not outlive
// the call, and takes no lock, so it suits tests that log from one thread.
class MemorySink : public sdk::log::Sink {
 public:
  void WriteLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Puts the keys into a fresh background context, the form in which ReadFromContext and
// ReadSettings receive the host configuration.
Context withHostConfig(std::map<std::string, std::string> cfg) {
  return sdk::config::WithKorvaneConfig(Context::Background(), sdk::config::KorvaneCfg(std::move(cfg)));
}

// One row for ReadFromEnv: either want_error is set and check stays unused, or the read must
// succeed and check inspects the result.
struct EnvCase {
  std::string name;
  Env env;
  std::string want_error;  // empty: success, checked by `check`
  // Called without a null test on success, so a row with an empty want_error must supply it.
  std::function<void(const AzureSettings&)> check;
};

TEST(ReadFromEnv, VariablesFallbacksAndDefaults) {
  // Some rows fix the reading order by breaking two variables at once. With "on" for the auth
  // switch and "yes" for managed identity, only the auth switch is reported; a bad custom clouds
  // list is likewise reported before a bad managed identity switch.
  const EnvCase cases[] = {
      {"empty environment", {}, "",
       [](const AzureSettings& s) {
         // The environment reader fills in the default cloud itself, while ReadFromContext leaves
         // Cloud empty and relies on GetDefaultCloud.
         EXPECT_EQ(s.Cloud, "AzureCloud");
         EXPECT_FALSE(s.AzureAuthEnabled);
         EXPECT_FALSE(s.ManagedIdentityEnabled);
         EXPECT_FALSE(s.WorkloadIdentityEnabled);
         EXPECT_FALSE(s.WorkloadIdentitySettings.has_value());
         EXPECT_FALSE(s.UserIdentityEnabled);
         EXPECT_FALSE(s.UserIdentityTokenEndpoint.has_value());
         // The fallback is off as long as user identity is off; it defaults to on only once user
         // identity is enabled.
         EXPECT_FALSE(s.UserIdentityFallbackCredentialsEnabled);
         EXPECT_TRUE(s.CustomCloudList.empty());
       }},
      {"older cloud variable", {{"AZURE_CLOUD", "AzureChinaCloud"}}, "",
       [](const AzureSettings& s) { EXPECT_EQ(s.Cloud, "AzureChinaCloud"); }},
      {"current cloud variable wins",
       {{"KVAZPL_AZURE_CLOUD", "AzureUSGovernment"}, {"AZURE_CLOUD", "AzureChinaCloud"}}, "",
       [](const AzureSettings& s) { EXPECT_EQ(s.Cloud, "AzureUSGovernment"); }},
      {"empty current variable falls back",
       {{"KVAZPL_MANAGED_IDENTITY_ENABLED", ""},
        {"AZURE_MANAGED_IDENTITY_ENABLED", "1"},
        {"AZURE_MANAGED_IDENTITY_CLIENT_ID", "legacy-id"}},
       "",
       [](const AzureSettings& s) {
         // An empty current variable counts as unset, so the older name supplies "1". A current
         // variable with a value ends the search, even when that value is "false" or invalid.
         EXPECT_TRUE(s.ManagedIdentityEnabled);
         // The client ID has its own fallback: its current variable is absent here, so the older
         // one supplies it.
         EXPECT_EQ(s.ManagedIdentityClientId, "legacy-id");
       }},
      {"set current variable alone decides",
       {{"KVAZPL_MANAGED_IDENTITY_ENABLED", "false"}, {"AZURE_MANAGED_IDENTITY_ENABLED", "true"}}, "",
       [](const AzureSettings& s) { EXPECT_FALSE(s.ManagedIdentityEnabled); }},
      {"client id read only when managed identity is on",
       {{"KVAZPL_MANAGED_IDENTITY_CLIENT_ID", "id"}}, "",
       [](const AzureSettings& s) { EXPECT_EQ(s.ManagedIdentityClientId, ""); }},
      {"current client id wins",
       {{"KVAZPL_MANAGED_IDENTITY_ENABLED", "t"},
        {"KVAZPL_MANAGED_IDENTITY_CLIENT_ID", "new-id"},
        {"AZURE_MANAGED_IDENTITY_CLIENT_ID", "legacy-id"}},
       "", [](const AzureSettings& s) { EXPECT_EQ(s.ManagedIdentityClientId, "new-id"); }},
      {"bad boolean in the current variable",
       {{"KVAZPL_MANAGED_IDENTITY_ENABLED", "yes"}, {"AZURE_MANAGED_IDENTITY_ENABLED", "true"}},
       "invalid Azure configuration: environment variable 'KVAZPL_MANAGED_IDENTITY_ENABLED' is invalid bool "
       "value 'yes'",
       nullptr},
      {"bad boolean in the fallback variable", {{"AZURE_MANAGED_IDENTITY_ENABLED", "maybe"}},
       "invalid Azure configuration: environment variable 'AZURE_MANAGED_IDENTITY_ENABLED' is invalid bool "
       "value 'maybe'",
       nullptr},
      {"errors are found in reading order",
       {{"KVAZPL_AZURE_AUTH_ENABLED", "on"}, {"KVAZPL_MANAGED_IDENTITY_ENABLED", "yes"}},
       "invalid Azure configuration: environment variable 'KVAZPL_AZURE_AUTH_ENABLED' is invalid bool value 'on'",
       nullptr},
      {"custom clouds error comes unwrapped, before later variables",
       {{"KVAZPL_AZURE_CLOUDS_CONFIG", R"({"name":"Lab"})"}, {"KVAZPL_MANAGED_IDENTITY_ENABLED", "yes"}},
       "json: cannot unmarshal object into custom clouds of type array", nullptr},
      {"custom clouds",
       {{"KVAZPL_AZURE_CLOUDS_CONFIG",
         R"([{"name":"Lab","displayName":"Lab cloud","aadAuthority":"https://login.localhost/",)"
         R"("properties":{"resourceManager":"https://arm.localhost/"}}])"}},
       "",
       [](const AzureSettings& s) {
         // ASSERT returns from this lambda only, which is enough to keep the index below within
         // the list.
         ASSERT_EQ(s.CustomCloudList.size(), 1u);
         EXPECT_EQ(s.CustomCloudList[0].Name, "Lab");
         EXPECT_EQ(s.CustomCloudList[0].AadAuthority, "https://login.localhost/");
         EXPECT_EQ(s.CustomCloudList[0].Properties.at("resourceManager"), "https://arm.localhost/");
         // The JSON text is kept beside the parsed list.
         EXPECT_FALSE(s.CustomCloudListJSON.empty());
       }},
      {"workload identity",
       {{"KVAZPL_WORKLOAD_IDENTITY_ENABLED", "TRUE"},
        {"KVAZPL_WORKLOAD_IDENTITY_TENANT_ID", "tenant"},
        {"KVAZPL_WORKLOAD_IDENTITY_CLIENT_ID", "client"},
        {"KVAZPL_WORKLOAD_IDENTITY_TOKEN_FILE", "/var/run/token"},
        {"KVAZPL_WORKLOAD_IDENTITY_IN_MEMORY", "T"},
        {"KVAZPL_WORKLOAD_IDENTITY_ASSERTION_URL", "http://127.0.0.1:9/assert"},
        {"KVAZPL_WORKLOAD_IDENTITY_ASSERTION_CALLER_TOKEN", "caller-token"},
        {"KVAZPL_WORKLOAD_IDENTITY_ASSERTION_CALLER_TOKEN_FILE", "/var/run/caller"},
        {"KVAZPL_WORKLOAD_IDENTITY_STACK_ID", "stack-7"}},
       "",
       [](const AzureSettings& s) {
         EXPECT_TRUE(s.WorkloadIdentityEnabled);
         // Must hold before the dereference below; the optional is empty when workload identity is
         // off, as the first row shows.
         ASSERT_TRUE(s.WorkloadIdentitySettings.has_value());
         const auto& w = *s.WorkloadIdentitySettings;
         EXPECT_EQ(w.TenantId, "tenant");
         EXPECT_EQ(w.ClientId, "client");
         EXPECT_EQ(w.TokenFile, "/var/run/token");
         // The in-memory switch takes the same boolean forms as the others, here "T".
         EXPECT_TRUE(w.InMemory);
         EXPECT_EQ(w.AssertionURL, "http://127.0.0.1:9/assert");
         EXPECT_EQ(w.AssertionCallerToken, "caller-token");
         EXPECT_EQ(w.AssertionCallerTokenFile, "/var/run/caller");
         EXPECT_EQ(w.StackID, "stack-7");
       }},
      {"workload identity with a bad in-memory switch",
       {{"KVAZPL_WORKLOAD_IDENTITY_ENABLED", "true"}, {"KVAZPL_WORKLOAD_IDENTITY_IN_MEMORY", "on"}},
       "invalid Azure configuration: environment variable 'KVAZPL_WORKLOAD_IDENTITY_IN_MEMORY' is invalid bool "
       "value 'on'",
       nullptr},
      {"user identity needs a token URL", {{"KVAZPL_USER_IDENTITY_ENABLED", "true"}},
       "token URL must be set when user identity authentication enabled: environment variable "
       "'KVAZPL_USER_IDENTITY_TOKEN_URL' is not set",
       nullptr},
      {"user identity needs a client ID",
       {{"KVAZPL_USER_IDENTITY_ENABLED", "true"}, {"KVAZPL_USER_IDENTITY_TOKEN_URL", "http://127.0.0.1:9/token"}},
       "client ID must be set when user identity authentication enabled: environment variable "
       "'KVAZPL_USER_IDENTITY_CLIENT_ID' is not set",
       nullptr},
      {"user identity off: its variables are not required", {{"KVAZPL_USER_IDENTITY_ENABLED", "0"}}, "",
       [](const AzureSettings& s) { EXPECT_FALSE(s.UserIdentityTokenEndpoint.has_value()); }},
      {"user identity with defaults",
       {{"KVAZPL_USER_IDENTITY_ENABLED", "true"},
        {"KVAZPL_USER_IDENTITY_TOKEN_URL", "http://127.0.0.1:9/token"},
        {"KVAZPL_USER_IDENTITY_CLIENT_ID", "app"},
        {"KVAZPL_USER_IDENTITY_CLIENT_SECRET", "s3cret"},
        {"KVAZPL_USER_IDENTITY_ASSERTION", "username"}},
       "",
       [](const AzureSettings& s) {
         EXPECT_TRUE(s.UserIdentityEnabled);
         // The fallback variable is not set in this row, so this is the default with user identity
         // on.
         EXPECT_TRUE(s.UserIdentityFallbackCredentialsEnabled);
         ASSERT_TRUE(s.UserIdentityTokenEndpoint.has_value());
         const auto& t = *s.UserIdentityTokenEndpoint;
         EXPECT_EQ(t.TokenUrl, "http://127.0.0.1:9/token");
         // Also a default: the row names no client authentication method.
         EXPECT_EQ(t.ClientAuthentication, "client_secret_post");
         EXPECT_EQ(t.ClientId, "app");
         EXPECT_EQ(t.ClientSecret, "s3cret");
         EXPECT_TRUE(t.UsernameAssertion);
       }},
      {"user identity: assertion is case-sensitive, fallback switch off",
       {{"KVAZPL_USER_IDENTITY_ENABLED", "true"},
        {"KVAZPL_USER_IDENTITY_TOKEN_URL", "http://127.0.0.1:9/token"},
        {"KVAZPL_USER_IDENTITY_CLIENT_ID", "app"},
        {"KVAZPL_USER_IDENTITY_CLIENT_AUTHENTICATION", "managed_identity"},
        {"KVAZPL_USER_IDENTITY_MANAGED_IDENTITY_CLIENT_ID", "mi"},
        {"KVAZPL_USER_IDENTITY_FEDERATED_CREDENTIAL_AUDIENCE", "api://AzureADTokenExchange"},
        {"KVAZPL_USER_IDENTITY_ASSERTION", "Username"},
        {"KVAZPL_USER_IDENTITY_FALLBACK_SERVICE_CREDENTIALS_ENABLED", "F"}},
       "",
       [](const AzureSettings& s) {
         // Here "F" is a valid false, whereas the host configuration needs exactly "false" to turn
         // the fallback off.
         EXPECT_FALSE(s.UserIdentityFallbackCredentialsEnabled);
         const auto& t = *s.UserIdentityTokenEndpoint;
         EXPECT_EQ(t.ClientAuthentication, "managed_identity");
         EXPECT_EQ(t.ManagedIdentityClientId, "mi");
         EXPECT_EQ(t.FederatedCredentialAudience, "api://AzureADTokenExchange");
         // Only the exact text "username" selects this. "Username" is not an error; it leaves the
         // flag off.
         EXPECT_FALSE(t.UsernameAssertion);
       }},
      {"user identity: bad fallback switch comes unwrapped",
       {{"KVAZPL_USER_IDENTITY_ENABLED", "true"},
        {"KVAZPL_USER_IDENTITY_TOKEN_URL", "http://127.0.0.1:9/token"},
        {"KVAZPL_USER_IDENTITY_CLIENT_ID", "app"},
        {"KVAZPL_USER_IDENTITY_FALLBACK_SERVICE_CREDENTIALS_ENABLED", "nope"}},
       "environment variable 'KVAZPL_USER_IDENTITY_FALLBACK_SERVICE_CREDENTIALS_ENABLED' is invalid bool value "
       "'nope'",
       nullptr},
      {"entra password switch", {{"KVAZPL_AZURE_ENTRA_PASSWORD_CREDENTIALS_ENABLED", "True"}}, "",
       [](const AzureSettings& s) { EXPECT_TRUE(s.AzureEntraPasswordCredentialsEnabled); }},
  };
  for (const auto& c : cases) {
    // Adds the row's name to every failure in this pass, including those raised inside check.
    SCOPED_TRACE(c.name);
    // The variables come from the row's map, so the result does not depend on the environment the
    // tests run in.
    auto s = ReadFromEnv(base::MapEnv(c.env));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.want_error);
      // A failed read has no settings, so the row must end before check dereferences them.
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    c.check(*s);
  }
}

TEST(ReadFromEnv, BooleanForms) {
  // These six forms and the six below are the accepted ones: a digit, a single letter, or the word
  // in upper, lower or capitalized form.
  for (std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto s = ReadFromEnv(base::MapEnv({{"KVAZPL_AZURE_AUTH_ENABLED", v}}));
    ASSERT_TRUE(s.has_value()) << v;
    EXPECT_TRUE(s->AzureAuthEnabled) << v;
  }
  for (std::string v : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto s = ReadFromEnv(base::MapEnv({{"KVAZPL_AZURE_AUTH_ENABLED", v}}));
    ASSERT_TRUE(s.has_value()) << v;
    EXPECT_FALSE(s->AzureAuthEnabled) << v;
  }
  // Other mixtures of case, a leading space, other words and other numbers are errors; none of
  // them is quietly taken as false.
  for (std::string v : {"tRUE", " true", "yes", "2", "fAlse"}) {
    auto s = ReadFromEnv(base::MapEnv({{"KVAZPL_AZURE_AUTH_ENABLED", v}}));
    ASSERT_FALSE(s.has_value()) << v;
    // The message quotes the value unchanged: " true" appears as ' true', with its space.
    EXPECT_EQ(s.error().Message(), "invalid Azure configuration: environment variable 'KVAZPL_AZURE_AUTH_ENABLED' "
                                   "is invalid bool value '" + v + "'");
  }
}

// One row for ReadFromContext. There is no error to expect, as that function reports only settings
// and a flag.
struct HostCase {
  std::string name;
  std::map<std::string, std::string> cfg;
  // Whether the keys amount to an Azure setting. A switch that is off does not, nor does a key
  // that belongs to a switch that is off.
  bool want_found;
  // May be null when only the flag matters.
  std::function<void(const AzureSettings&)> check;
};

TEST(ReadFromContext, HostConfigurationKeys) {
  const HostCase cases[] = {
      {"auth switch off is no Azure setting", {{"KVAZPL_AZURE_AUTH_ENABLED", "false"}}, false, nullptr},
      {"booleans must be exactly \"true\"",
       {{"KVAZPL_AZURE_AUTH_ENABLED", "True"}, {"KVAZPL_MANAGED_IDENTITY_ENABLED", "1"}}, false,
       [](const AzureSettings& s) {
         // "True" and "1" turn a switch on in the environment, but here they read as off, without
         // an error.
         EXPECT_FALSE(s.AzureAuthEnabled);
         EXPECT_FALSE(s.ManagedIdentityEnabled);
       }},
      {"unrelated keys", {{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "workloadIdentityInMemory"}}, false, nullptr},
      {"auth switch on", {{"KVAZPL_AZURE_AUTH_ENABLED", "true"}}, true,
       [](const AzureSettings& s) { EXPECT_TRUE(s.AzureAuthEnabled); }},
      {"cloud only", {{"KVAZPL_AZURE_CLOUD", "AzureChinaCloud"}}, true,
       [](const AzureSettings& s) {
         // The cloud name alone makes the configuration count, and the identity switches stay off.
         EXPECT_EQ(s.Cloud, "AzureChinaCloud");
         EXPECT_FALSE(s.ManagedIdentityEnabled);
         EXPECT_FALSE(s.WorkloadIdentityEnabled);
       }},
      {"managed identity",
       {{"KVAZPL_MANAGED_IDENTITY_ENABLED", "true"}, {"KVAZPL_MANAGED_IDENTITY_CLIENT_ID", "mi-id"}}, true,
       [](const AzureSettings& s) {
         EXPECT_TRUE(s.ManagedIdentityEnabled);
         EXPECT_EQ(s.ManagedIdentityClientId, "mi-id");
         // No cloud key was given, so the default comes from GetDefaultCloud and not from the
         // reader.
         EXPECT_EQ(GetDefaultCloud(s), "AzureCloud");
       }},
      {"user identity without token URL", {{"KVAZPL_USER_IDENTITY_ENABLED", "true"}}, true,
       [](const AzureSettings& s) {
         EXPECT_TRUE(s.UserIdentityEnabled);
         EXPECT_TRUE(s.UserIdentityFallbackCredentialsEnabled);
         // A missing token URL is an error in the environment. Here the endpoint is still created,
         // with an empty TokenUrl, so whoever uses these settings can meet one.
         ASSERT_TRUE(s.UserIdentityTokenEndpoint.has_value());
         EXPECT_EQ(s.UserIdentityTokenEndpoint->TokenUrl, "");
         EXPECT_EQ(s.UserIdentityTokenEndpoint->ClientAuthentication, "client_secret_post");
       }},
      {"user identity keys",
       {{"KVAZPL_USER_IDENTITY_ENABLED", "true"},
        {"KVAZPL_USER_IDENTITY_TOKEN_URL", "http://127.0.0.1:9/token"},
        {"KVAZPL_USER_IDENTITY_CLIENT_AUTHENTICATION", ""},
        {"KVAZPL_USER_IDENTITY_CLIENT_ID", "app"},
        {"KVAZPL_USER_IDENTITY_CLIENT_SECRET", "s3cret"},
        {"KVAZPL_USER_IDENTITY_MANAGED_IDENTITY_CLIENT_ID", "mi"},
        {"KVAZPL_USER_IDENTITY_FEDERATED_CREDENTIAL_AUDIENCE", "aud"},
        {"KVAZPL_USER_IDENTITY_ASSERTION", "username"},
        {"KVAZPL_USER_IDENTITY_FALLBACK_SERVICE_CREDENTIALS_ENABLED", "False"}},
       true,
       [](const AzureSettings& s) {
         const auto& t = *s.UserIdentityTokenEndpoint;
         EXPECT_EQ(t.TokenUrl, "http://127.0.0.1:9/token");
         // The row sets this key to an empty value, which gives the same default as leaving it
         // out.
         EXPECT_EQ(t.ClientAuthentication, "client_secret_post");
         EXPECT_EQ(t.ClientId, "app");
         EXPECT_EQ(t.ClientSecret, "s3cret");
         EXPECT_EQ(t.ManagedIdentityClientId, "mi");
         EXPECT_EQ(t.FederatedCredentialAudience, "aud");
         // Matches the exact text "username", as in the environment; the next row shows that
         // "USERNAME" does not match.
         EXPECT_TRUE(t.UsernameAssertion);
         // Only exactly "false" turns the fallback off.
         EXPECT_TRUE(s.UserIdentityFallbackCredentialsEnabled);
       }},
      {"user identity fallback off",
       {{"KVAZPL_USER_IDENTITY_ENABLED", "true"},
        {"KVAZPL_USER_IDENTITY_FALLBACK_SERVICE_CREDENTIALS_ENABLED", "false"},
        {"KVAZPL_USER_IDENTITY_ASSERTION", "USERNAME"}},
       true,
       [](const AzureSettings& s) {
         // Together with the row above, where "False" kept the fallback on, this shows that the
         // value is compared with its case.
         EXPECT_FALSE(s.UserIdentityFallbackCredentialsEnabled);
         EXPECT_FALSE(s.UserIdentityTokenEndpoint->UsernameAssertion);
       }},
      {"user identity keys ignored while it is off", {{"KVAZPL_USER_IDENTITY_TOKEN_URL", "http://127.0.0.1:9/t"}},
       false, [](const AzureSettings& s) { EXPECT_FALSE(s.UserIdentityTokenEndpoint.has_value()); }},
      {"workload identity in memory",
       {{"KVAZPL_WORKLOAD_IDENTITY_ENABLED", "true"},
        {"KVAZPL_WORKLOAD_IDENTITY_CLIENT_ID", "client"},
        {"KVAZPL_WORKLOAD_IDENTITY_TENANT_ID", "tenant"},
        {"KVAZPL_WORKLOAD_IDENTITY_TOKEN_FILE", "/t"},
        {"KVAZPL_WORKLOAD_IDENTITY_ASSERTION_URL", "http://127.0.0.1:9/a"},
        {"KVAZPL_WORKLOAD_IDENTITY_ASSERTION_CALLER_TOKEN", "ct"},
        {"KVAZPL_WORKLOAD_IDENTITY_ASSERTION_CALLER_TOKEN_FILE", "/ct"},
        {"KVAZPL_WORKLOAD_IDENTITY_STACK_ID", "7"},
        {"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "other,workloadIdentityInMemory"}},
       true,
       [](const AzureSettings& s) {
         EXPECT_TRUE(s.WorkloadIdentityEnabled);
         const auto& w = *s.WorkloadIdentitySettings;
         // In the host configuration this comes from the feature toggle list, where
         // "workloadIdentityInMemory" is found after "other" and a comma. The environment has a
         // variable of its own for it.
         EXPECT_TRUE(w.InMemory);
         EXPECT_EQ(w.ClientId, "client");
         EXPECT_EQ(w.TenantId, "tenant");
         EXPECT_EQ(w.TokenFile, "/t");
         EXPECT_EQ(w.AssertionURL, "http://127.0.0.1:9/a");
         EXPECT_EQ(w.AssertionCallerToken, "ct");
         EXPECT_EQ(w.AssertionCallerTokenFile, "/ct");
         EXPECT_EQ(w.StackID, "7");
       }},
      {"workload identity without the toggle", {{"KVAZPL_WORKLOAD_IDENTITY_ENABLED", "true"}}, true,
       [](const AzureSettings& s) { EXPECT_FALSE(s.WorkloadIdentitySettings->InMemory); }},
      {"custom clouds", {{"KVAZPL_AZURE_CLOUDS_CONFIG", R"([{"name":"Lab"}])"}}, true,
       [](const AzureSettings& s) {
         // A valid custom clouds list is enough by itself to make the configuration count.
         ASSERT_EQ(s.CustomCloudList.size(), 1u);
         EXPECT_EQ(s.CustomCloudList[0].Name, "Lab");
       }},
      {"entra password switch", {{"KVAZPL_AZURE_ENTRA_PASSWORD_CREDENTIALS_ENABLED", "true"}}, true,
       [](const AzureSettings& s) { EXPECT_TRUE(s.AzureEntraPasswordCredentialsEnabled); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings come back together with the flag, so check can inspect them even in rows where
    // nothing was found.
    auto [s, found] = ReadFromContext(withHostConfig(c.cfg));
    EXPECT_EQ(found, c.want_found);
    // Unlike the loop for EnvCase, this one allows rows without a check.
    if (c.check) c.check(s);
  }
}

TEST(ReadFromContext, NoHostConfiguration) {
  auto [s, found] = ReadFromContext(Context::Background());
  EXPECT_FALSE(found);
  // Cloud stays empty here, and GetDefaultCloud turns that into the public cloud.
  EXPECT_EQ(s.Cloud, "");
  EXPECT_EQ(GetDefaultCloud(s), "AzureCloud");
}

// A custom clouds list that cannot be read does not fail the call: the error is logged, the list
// stays empty and the other keys are still used.
TEST(ReadFromContext, BadCustomCloudsAreLoggedAndLeftOut) {
  // The test keeps its own reference to the sink, so it can read the lines after the logger has
  // taken one.
  auto sink = std::make_shared<MemorySink>();
  sdk::log::Logger logger(sink);
  auto [s, found] = ReadFromContext(
      withHostConfig({{"KVAZPL_AZURE_CLOUDS_CONFIG", R"([{"name":5}])"}, {"KVAZPL_AZURE_CLOUD", "AzureCloud"}}),
      logger);
  EXPECT_TRUE(found);  // the cloud key still counts
  EXPECT_TRUE(s.CustomCloudList.empty());
  EXPECT_EQ(s.CustomCloudListJSON, "");
  // Counted before the second read below, which uses the same logger.
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find(R"("@level":"error")"), std::string::npos) << sink->lines[0];
  // The text is matched as it stands in the JSON log line: two spaces follow "custom clouds:", and
  // the quotes around name carry backslashes.
  EXPECT_NE(sink->lines[0].find(
                R"("@message":"Error setting custom clouds:  json: cannot unmarshal number into \"name\" of )"
                R"(cloud 0 of type string")"),
            std::string::npos)
      << sink->lines[0];

  // Bad custom clouds alone are no Azure setting.
  auto [alone, alone_found] =
      ReadFromContext(withHostConfig({{"KVAZPL_AZURE_CLOUDS_CONFIG", "not json"}}), logger);
  // The first read was found only because of its cloud key; without one, a broken list leaves the
  // flag off.
  EXPECT_FALSE(alone_found);
}

TEST(ReadSettings, ChoosesOneSource) {
  // Nothing reads this sink; the test looks only at the returned settings.
  sdk::log::Logger logger(std::make_shared<MemorySink>());
  // Both values differ from what an empty environment gives, so each check below shows which
  // source was read.
  const auto env = base::MapEnv({{"KVAZPL_MANAGED_IDENTITY_ENABLED", "true"}, {"AZURE_CLOUD", "AzureChinaCloud"}});

  // The host configuration holds no Azure setting: the environment is read.
  auto from_env = ReadSettings(withHostConfig({{"KVAZPL_AZURE_AUTH_ENABLED", "false"}}), env, logger);
  ASSERT_TRUE(from_env.has_value());
  // The host's "false" for the auth switch does not count as a setting, so managed identity and
  // the cloud both come from the environment.
  EXPECT_TRUE(from_env->ManagedIdentityEnabled);
  EXPECT_EQ(from_env->Cloud, "AzureChinaCloud");

  // It holds one: nothing of the environment is mixed in.
  auto from_host = ReadSettings(withHostConfig({{"KVAZPL_AZURE_CLOUD", "AzureUSGovernment"}}), env, logger);
  ASSERT_TRUE(from_host.has_value());
  // The environment turns managed identity on, but one cloud key in the host configuration is
  // enough to leave all of it out.
  EXPECT_FALSE(from_host->ManagedIdentityEnabled);
  EXPECT_EQ(from_host->Cloud, "AzureUSGovernment");

  // With no host configuration the environment is read, and its error is returned unchanged to the
  // caller.
  auto bad = ReadSettings(Context::Background(), base::MapEnv({{"KVAZPL_WORKLOAD_IDENTITY_ENABLED", "x"}}), logger);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "invalid Azure configuration: environment variable 'KVAZPL_WORKLOAD_IDENTITY_ENABLED' is invalid bool "
            "value 'x'");
}

}  // namespace
}  // namespace kv::azure::settings
