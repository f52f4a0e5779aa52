/*
 * Builds the Azure settings from one of two sources, the host configuration carried by the context
 * or environment variables. ReadSettings tries the context first and turns to the environment when
 * the context supplied no accepted setting; the two are not merged. The context reader is lenient:
 * it logs a bad cloud list and takes an unrecognised enabling flag as off. The environment reader
 * is strict and returns an error at the first invalid or missing required value. Both read the
 * details of an identity kind after finding its flag on.
 */
#include "azure/settings/read_settings.h"

#include <optional>
#include <string>

#include "azure/settings/clouds.h"
#include "sdk/config/korvane_cfg.h"

namespace kv::azure::settings {
namespace {

// Keys shared by the host configuration and the environment.
constexpr char kAuthEnabled[] = "KVAZPL_AZURE_AUTH_ENABLED";
constexpr char kCloudsConfig[] = "KVAZPL_AZURE_CLOUDS_CONFIG";
constexpr char kCloud[] = "KVAZPL_AZURE_CLOUD";
constexpr char kManagedIdentityEnabled[] = "KVAZPL_MANAGED_IDENTITY_ENABLED";
constexpr char kManagedIdentityClientId[] = "KVAZPL_MANAGED_IDENTITY_CLIENT_ID";
constexpr char kUserIdentityEnabled[] = "KVAZPL_USER_IDENTITY_ENABLED";
constexpr char kUserIdentityClientAuthentication[] = "KVAZPL_USER_IDENTITY_CLIENT_AUTHENTICATION";
constexpr char kUserIdentityClientId[] = "KVAZPL_USER_IDENTITY_CLIENT_ID";
constexpr char kUserIdentityClientSecret[] = "KVAZPL_USER_IDENTITY_CLIENT_SECRET";
constexpr char kUserIdentityManagedIdentityClientId[] = "KVAZPL_USER_IDENTITY_MANAGED_IDENTITY_CLIENT_ID";
constexpr char kUserIdentityFederatedAudience[] = "KVAZPL_USER_IDENTITY_FEDERATED_CREDENTIAL_AUDIENCE";
constexpr char kUserIdentityTokenUrl[] = "KVAZPL_USER_IDENTITY_TOKEN_URL";
constexpr char kUserIdentityAssertion[] = "KVAZPL_USER_IDENTITY_ASSERTION";
constexpr char kUserIdentityFallback[] = "KVAZPL_USER_IDENTITY_FALLBACK_SERVICE_CREDENTIALS_ENABLED";
constexpr char kWorkloadIdentityEnabled[] = "KVAZPL_WORKLOAD_IDENTITY_ENABLED";
constexpr char kWorkloadIdentityClientId[] = "KVAZPL_WORKLOAD_IDENTITY_CLIENT_ID";
constexpr char kWorkloadIdentityTenantId[] = "KVAZPL_WORKLOAD_IDENTITY_TENANT_ID";
constexpr char kWorkloadIdentityTokenFile[] = "KVAZPL_WORKLOAD_IDENTITY_TOKEN_FILE";
constexpr char kWorkloadIdentityInMemory[] = "KVAZPL_WORKLOAD_IDENTITY_IN_MEMORY";
constexpr char kWorkloadIdentityAssertionURL[] = "KVAZPL_WORKLOAD_IDENTITY_ASSERTION_URL";
constexpr char kWorkloadIdentityCallerToken[] = "KVAZPL_WORKLOAD_IDENTITY_ASSERTION_CALLER_TOKEN";
constexpr char kWorkloadIdentityCallerTokenFile[] = "KVAZPL_WORKLOAD_IDENTITY_ASSERTION_CALLER_TOKEN_FILE";
constexpr char kWorkloadIdentityStackID[] = "KVAZPL_WORKLOAD_IDENTITY_STACK_ID";
constexpr char kEntraPasswordEnabled[] = "KVAZPL_AZURE_ENTRA_PASSWORD_CREDENTIALS_ENABLED";

// Older variable names still honoured in the environment.
constexpr char kLegacyCloud[] = "AZURE_CLOUD";
constexpr char kLegacyManagedIdentityEnabled[] = "AZURE_MANAGED_IDENTITY_ENABLED";
constexpr char kLegacyManagedIdentityClientId[] = "AZURE_MANAGED_IDENTITY_CLIENT_ID";

constexpr char kWorkloadIdentityInMemoryToggle[] = "workloadIdentityInMemory";
constexpr char kUsernameAssertion[] = "username";

// --- environment -------------------------------------------------------------

std::string envText(const base::EnvLookup& env, const std::string& name) {
  // An unset variable and an empty one look the same from here on, and the helpers below rely on
  // that.
  return env(name).value_or(std::string());
}

// With KVAZPL_AZURE_CLOUD empty and AZURE_CLOUD set to "AzureChinaCloud", the cloud read is
// "AzureChinaCloud"; with both empty it is the default.
std::string envTextOr(const base::EnvLookup& env, const std::string& name, const std::string& fallback,
                      const std::string& default_value) {
  if (std::string v = envText(env, name); !v.empty()) return v;
  if (std::string v = envText(env, fallback); !v.empty()) return v;
  return default_value;
}

Result<std::string> envRequired(const base::EnvLookup& env, const std::string& name) {
  std::string v = envText(env, name);
  if (v.empty()) return Fail("environment variable '" + name + "' is not set");
  return v;
}

// Unknown text gives no value instead of false, so that envBool can reject it. "yes" and "tRUE"
// are both unknown.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

// The default covers an unset or empty variable; text that parseBool rejects is an error and does
// not fall back to it.
Result<bool> envBool(const base::EnvLookup& env, const std::string& name, bool default_value) {
  std::string v = envText(env, name);
  if (v.empty()) return default_value;
  if (auto b = parseBool(v)) return *b;
  return Fail("environment variable '" + name + "' is invalid bool value '" + v + "'");
}

// The first variable decides when it is set and non-empty; otherwise the
// fallback variable is read with the default.
Result<bool> envBoolOr(const base::EnvLookup& env, const std::string& name, const std::string& fallback,
                       bool default_value) {
  // A first variable holding "false" therefore beats a fallback holding "true", and an invalid
  // first value fails without the fallback being read.
  if (!envText(env, name).empty()) return envBool(env, name, default_value);
  return envBool(env, fallback, default_value);
}

Error invalidConfig(const Error& cause) { return Error::Wrap("invalid Azure configuration", cause); }

// Token URL and client ID are required, in that order, so with both missing the error names the
// token URL. The remaining values may be empty.
Result<TokenEndpointSettings> readUserIdentityFromEnv(const base::EnvLookup& env) {
  TokenEndpointSettings t;
  auto token_url = envRequired(env, kUserIdentityTokenUrl);
  if (!token_url) {
    return Fail(Error::Wrap("token URL must be set when user identity authentication enabled",
                            token_url.error()));
  }
  t.TokenUrl = std::move(*token_url);
  // An empty variable keeps the struct's default, client_secret_post.
  if (std::string v = envText(env, kUserIdentityClientAuthentication); !v.empty()) {
    t.ClientAuthentication = std::move(v);
  }
  auto client_id = envRequired(env, kUserIdentityClientId);
  if (!client_id) {
    return Fail(Error::Wrap("client ID must be set when user identity authentication enabled",
                            client_id.error()));
  }
  t.ClientId = std::move(*client_id);
  t.ClientSecret = envText(env, kUserIdentityClientSecret);
  t.ManagedIdentityClientId = envText(env, kUserIdentityManagedIdentityClientId);
  t.FederatedCredentialAudience = envText(env, kUserIdentityFederatedAudience);
  t.UsernameAssertion = envText(env, kUserIdentityAssertion) == kUsernameAssertion;
  return t;
}

// --- host configuration ----------------------------------------------------

// Sets `field` from a key of the host configuration when its value is not empty.
void cfgText(const sdk::config::KorvaneCfg& cfg, const char* key, std::string& field) {
  if (std::string v = cfg.Get(key); !v.empty()) field = std::move(v);
}

// Stricter than parseBool: "1", "True" or "t" count as off here, with no error.
bool cfgTrue(const sdk::config::KorvaneCfg& cfg, const char* key) { return cfg.Get(key) == "true"; }

}  // namespace

std::pair<AzureSettings, bool> ReadFromContext(const Context& ctx) {
  return ReadFromContext(ctx, sdk::log::Default());
}

// The flag in the result tells whether some setting was accepted, not whether a configuration was
// present. A configuration whose sole key is KVAZPL_AZURE_AUTH_ENABLED with the value "false"
// gives default settings and false.
std::pair<AzureSettings, bool> ReadFromContext(const Context& ctx, const sdk::log::Logger& logger) {
  AzureSettings s;
  bool found = false;
  const sdk::config::KorvaneCfg cfg = sdk::config::KorvaneConfigFromContext(ctx);
  if (!cfg.present()) return {std::move(s), false};

  if (cfgTrue(cfg, kAuthEnabled)) {
    s.AzureAuthEnabled = true;
    found = true;
  }
  if (std::string clouds = cfg.Get(kCloudsConfig); !clouds.empty()) {
    // A cloud list that fails to parse is logged and skipped: the custom clouds stay empty and the
    // failure does not set found, but reading goes on.
    if (auto st = SetCustomClouds(s, clouds); st) {
      found = true;
    } else {
      logger.Error("Error setting custom clouds:  " + st.error().Message());
    }
  }
  // An absent key leaves Cloud empty, which GetDefaultCloud maps to the public cloud; the
  // environment reader stores that name itself.
  if (std::string cloud = cfg.Get(kCloud); !cloud.empty()) {
    s.Cloud = std::move(cloud);
    found = true;
  }
  if (cfgTrue(cfg, kManagedIdentityEnabled)) {
    s.ManagedIdentityEnabled = true;
    cfgText(cfg, kManagedIdentityClientId, s.ManagedIdentityClientId);
    found = true;
  }
  if (cfgTrue(cfg, kUserIdentityEnabled)) {
    s.UserIdentityEnabled = true;
    // Fallback starts as on, against the struct's default of false, and the exact text "false"
    // below turns it off.
    s.UserIdentityFallbackCredentialsEnabled = true;
    // Missing values are accepted here: without a token URL the endpoint is still stored, with an
    // empty TokenUrl. The environment reader fails in that case.
    TokenEndpointSettings t;
    cfgText(cfg, kUserIdentityClientAuthentication, t.ClientAuthentication);
    cfgText(cfg, kUserIdentityClientId, t.ClientId);
    cfgText(cfg, kUserIdentityClientSecret, t.ClientSecret);
    cfgText(cfg, kUserIdentityManagedIdentityClientId, t.ManagedIdentityClientId);
    cfgText(cfg, kUserIdentityFederatedAudience, t.FederatedCredentialAudience);
    cfgText(cfg, kUserIdentityTokenUrl, t.TokenUrl);
    t.UsernameAssertion = cfg.Get(kUserIdentityAssertion) == kUsernameAssertion;
    if (cfg.Get(kUserIdentityFallback) == "false") s.UserIdentityFallbackCredentialsEnabled = false;
    s.UserIdentityTokenEndpoint = std::move(t);
    found = true;
  }
  if (cfgTrue(cfg, kWorkloadIdentityEnabled)) {
    s.WorkloadIdentityEnabled = true;
    WorkloadIdentitySettings w;
    cfgText(cfg, kWorkloadIdentityClientId, w.ClientId);
    cfgText(cfg, kWorkloadIdentityTenantId, w.TenantId);
    cfgText(cfg, kWorkloadIdentityTokenFile, w.TokenFile);
    cfgText(cfg, kWorkloadIdentityAssertionURL, w.AssertionURL);
    cfgText(cfg, kWorkloadIdentityCallerToken, w.AssertionCallerToken);
    cfgText(cfg, kWorkloadIdentityCallerTokenFile, w.AssertionCallerTokenFile);
    cfgText(cfg, kWorkloadIdentityStackID, w.StackID);
    // Comes from the feature toggles, not from KVAZPL_WORKLOAD_IDENTITY_IN_MEMORY, which the
    // environment reader uses for the same field.
    w.InMemory = cfg.GetFeatureToggles().IsEnabled(kWorkloadIdentityInMemoryToggle);
    s.WorkloadIdentitySettings = std::move(w);
    found = true;
  }
  if (cfgTrue(cfg, kEntraPasswordEnabled)) {
    s.AzureEntraPasswordCredentialsEnabled = true;
    found = true;
  }
  return {std::move(s), found};
}

Result<AzureSettings> ReadFromEnv() { return ReadFromEnv(base::ProcessEnv()); }

// The order of the reads decides which error is reported when several values are bad. Settings are
// built in a local record, so a failure returns no partial result.
Result<AzureSettings> ReadFromEnv(const base::EnvLookup& env) {
  AzureSettings s;
  s.Cloud = envTextOr(env, kCloud, kLegacyCloud, kAzurePublic);

  auto auth = envBool(env, kAuthEnabled, false);
  if (!auth) return Fail(invalidConfig(auth.error()));
  s.AzureAuthEnabled = *auth;

  if (std::string clouds = envText(env, kCloudsConfig); !clouds.empty()) {
    // Unlike the context reader, this one ends on a bad cloud list, passing on the parser's error
    // without the "invalid Azure configuration" prefix.
    if (auto st = SetCustomClouds(s, clouds); !st) return Fail(st.error());
  }

  auto managed = envBoolOr(env, kManagedIdentityEnabled, kLegacyManagedIdentityEnabled, false);
  if (!managed) return Fail(invalidConfig(managed.error()));
  if (*managed) {
    s.ManagedIdentityEnabled = true;
    // The flag and the client ID are looked up independently, so the ID may come from the older
    // name even when the flag came from the newer one.
    s.ManagedIdentityClientId = envTextOr(env, kManagedIdentityClientId, kLegacyManagedIdentityClientId, "");
  }

  auto workload = envBool(env, kWorkloadIdentityEnabled, false);
  if (!workload) return Fail(invalidConfig(workload.error()));
  if (*workload) {
    WorkloadIdentitySettings w;
    w.TenantId = envText(env, kWorkloadIdentityTenantId);
    w.ClientId = envText(env, kWorkloadIdentityClientId);
    w.TokenFile = envText(env, kWorkloadIdentityTokenFile);
    // Read inside the enabled branch, so an invalid value here goes unnoticed while workload
    // identity is off.
    auto in_memory = envBool(env, kWorkloadIdentityInMemory, false);
    if (!in_memory) return Fail(invalidConfig(in_memory.error()));
    w.InMemory = *in_memory;
    w.AssertionURL = envText(env, kWorkloadIdentityAssertionURL);
    w.AssertionCallerToken = envText(env, kWorkloadIdentityCallerToken);
    w.AssertionCallerTokenFile = envText(env, kWorkloadIdentityCallerTokenFile);
    w.StackID = envText(env, kWorkloadIdentityStackID);
    s.WorkloadIdentityEnabled = true;
    s.WorkloadIdentitySettings = std::move(w);
  }

  auto user = envBool(env, kUserIdentityEnabled, false);
  if (!user) return Fail(invalidConfig(user.error()));
  if (*user) {
    auto endpoint = readUserIdentityFromEnv(env);
    if (!endpoint) return Fail(endpoint.error());
    // Defaults to true when unset, matching the context reader, but takes the full set of boolean
    // spellings: "0" turns it off here and not there.
    auto fallback = envBool(env, kUserIdentityFallback, true);
    if (!fallback) return Fail(fallback.error());
    s.UserIdentityEnabled = true;
    s.UserIdentityTokenEndpoint = std::move(*endpoint);
    s.UserIdentityFallbackCredentialsEnabled = *fallback;
  }

  auto entra_password = envBool(env, kEntraPasswordEnabled, false);
  if (!entra_password) return Fail(invalidConfig(entra_password.error()));
  s.AzureEntraPasswordCredentialsEnabled = *entra_password;
  return s;
}

Result<AzureSettings> ReadSettings(const Context& ctx) {
  return ReadSettings(ctx, base::ProcessEnv(), sdk::log::Default());
}

Result<AzureSettings> ReadSettings(const Context& ctx, const base::EnvLookup& env,
                                   const sdk::log::Logger& logger) {
  // One accepted host setting is enough to shut out the environment. If the host gives just
  // KVAZPL_AZURE_CLOUD and the process has KVAZPL_AZURE_AUTH_ENABLED=true, AzureAuthEnabled stays
  // false.
  auto [from_host, found] = ReadFromContext(ctx, logger);
  // The explicit move is needed because a structured binding is not moved from implicitly on
  // return; without it the record would be copied.
  if (found) return std::move(from_host);
  return ReadFromEnv(env);
}

}  // namespace kv::azure::settings
