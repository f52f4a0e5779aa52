#pragma once
// The host-wide Azure authentication settings: default cloud, the credential
// kinds the host allows, the token-service parameters and the custom clouds.
// They come from the host configuration of a call or from the environment
// (see read_settings.h) and are the same for every datasource of one host.
//
// Several fields hold secrets (client secret, caller token): these records
// deliberately have no printing operator.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::azure::settings {

// Names of the built-in clouds.
inline constexpr const char kAzurePublic[] = "AzureCloud";
inline constexpr const char kAzureChina[] = "AzureChinaCloud";
inline constexpr const char kAzureUSGovernment[] = "AzureUSGovernment";

// Keys of a cloud's endpoint properties.
inline constexpr const char kPropResourceManager[] = "resourceManager";
inline constexpr const char kPropLogAnalytics[] = "logAnalytics";
inline constexpr const char kPropPortal[] = "portal";
inline constexpr const char kPropPrometheusResourceId[] = "prometheusResourceId";
inline constexpr const char kPropOssrdbmsResourceId[] = "ossrdbmsResourceId";
inline constexpr const char kPropAzureDataExplorerSuffix[] = "azureDataExplorerSuffix";
inline constexpr const char kPropMetricsDataPlane[] = "metricsDataPlane";

// Client authentication methods at the user-identity token endpoint.
inline constexpr const char kClientSecretPost[] = "client_secret_post";
inline constexpr const char kManagedIdentityAuth[] = "managed_identity";

struct WorkloadIdentitySettings {
  std::string TenantId;
  std::string ClientId;
  std::string TokenFile;  // path of the federated token file
  bool InMemory = false;  // assertions come from the assertion service
  std::string AssertionURL;
  std::string AssertionCallerToken;  // secret
  std::string AssertionCallerTokenFile;
  std::string StackID;
};

struct TokenEndpointSettings {
  std::string TokenUrl;
  std::string ClientAuthentication = kClientSecretPost;
  std::string ClientId;
  std::string ClientSecret;  // secret
  std::string ManagedIdentityClientId;
  std::string FederatedCredentialAudience;
  bool UsernameAssertion = false;
};

// One cloud: its Entra ID authority (ending with a slash) and its endpoints
// by property key.
struct AzureCloudSettings {
  std::string Name;  // compared exactly
  std::string DisplayName;
  std::string AadAuthority;
  std::map<std::string, std::string> Properties;

  bool operator==(const AzureCloudSettings&) const = default;
};

struct AzureSettings {
  bool AzureAuthEnabled = false;
  std::string Cloud;  // empty means the public cloud
  bool ManagedIdentityEnabled = false;
  std::string ManagedIdentityClientId;
  bool WorkloadIdentityEnabled = false;
  std::optional<azure::settings::WorkloadIdentitySettings> WorkloadIdentitySettings;
  bool UserIdentityEnabled = false;
  std::optional<TokenEndpointSettings> UserIdentityTokenEndpoint;
  bool UserIdentityFallbackCredentialsEnabled = false;
  std::vector<AzureCloudSettings> CustomCloudList;
  std::string CustomCloudListJSON;  // text CustomCloudList was last parsed from
  bool AzureEntraPasswordCredentialsEnabled = false;
};

// The default cloud name: Cloud, or the public cloud when it is empty.
std::string GetDefaultCloud(const AzureSettings& settings);

}  // namespace kv::azure::settings
