/*
 * Turns datasource settings into a credentials object. FromDatasourceData asks the shared reader
 * for the current form first and falls back to fromLegacyData only when that finds none, so an
 * error in the current form is returned and not hidden by older members. The older form picks a
 * credentials type from the authentication kind, and the kinds that need an application's ids
 * share legacyClientSecret, which resolves the cloud name on the way.
 */
#include "azuremonitor/azmoncredentials/azmon_credentials.h"

#include "azure/credentials/json_fields.h"
#include "azure/settings/azure_settings.h"

namespace kv::azmon::azmoncredentials {
namespace {

namespace cred = azure::credentials;

// Leaves ClientSecret empty when the secure data has none; each caller decides whether that is an
// error.
Result<cred::AzureClientSecretCredentials> legacyClientSecret(const nlohmann::json& data,
                                                              const std::string& tenant_id,
                                                              const std::string& client_id,
                                                              const cred::SecureData& secure) {
  auto cloud_name = cred::OptionalText(data, "cloudName");
  if (!cloud_name) return Fail(cloud_name.error());
  auto cloud = ResolveLegacyCloudName(*cloud_name);
  if (!cloud) return Fail(cloud.error());
  cred::AzureClientSecretCredentials c;
  c.AzureCloud = std::move(*cloud);
  c.TenantId = tenant_id;
  c.ClientId = client_id;
  if (auto it = secure.find("clientSecret"); it != secure.end()) c.ClientSecret = it->second;
  return c;
}

Result<cred::CredentialsPtr> fromLegacyData(const nlohmann::json& data, const cred::SecureData& secure) {
  auto auth_type = cred::OptionalText(data, "azureAuthType");
  if (!auth_type) return Fail(auth_type.error());
  auto tenant_id = cred::OptionalText(data, "tenantId");
  if (!tenant_id) return Fail(tenant_id.error());
  auto client_id = cred::OptionalText(data, "clientId");
  if (!client_id) return Fail(client_id.error());

  std::string kind = *auth_type;
  if (kind.empty()) {
    // Without a kind, both ids are needed to infer a client secret: tenantId "t" with an empty
    // clientId gives a null pointer, not an error. With both set, a missing secret fails further
    // down.
    if (tenant_id->empty() || client_id->empty()) return cred::CredentialsPtr();
    kind = cred::kAzureAuthClientSecret;
  }

  // This kind and workload identity return before cloudName is read, so an unsupported cloud name
  // does not fail them.
  if (kind == cred::kAzureAuthManagedIdentity) {
    return cred::CredentialsPtr(std::make_shared<cred::AzureManagedIdentityCredentials>());
  }
  if (kind == cred::kAzureAuthWorkloadIdentity) {
    return cred::CredentialsPtr(std::make_shared<cred::AzureWorkloadIdentityCredentials>());
  }
  if (kind == cred::kAzureAuthClientSecret) {
    auto c = legacyClientSecret(data, *tenant_id, *client_id, secure);
    if (!c) return Fail(c.error());
    if (c->ClientSecret.empty()) {
      return Fail(Error::WithSource(
          ErrorSource::kDownstream, Error::New("unable to instantiate credentials, clientSecret must be set")));
    }
    return cred::CredentialsPtr(std::make_shared<cred::AzureClientSecretCredentials>(std::move(*c)));
  }
  if (kind == cred::kAzureAuthCurrentUserIdentity) {
    // Here an empty secret is accepted, but an unsupported cloud name still fails. The service
    // credentials are stored switched off.
    auto service = legacyClientSecret(data, *tenant_id, *client_id, secure);
    if (!service) return Fail(service.error());
    auto c = std::make_shared<cred::AadCurrentUserCredentials>();
    c->ServiceCredentials = std::make_shared<cred::AzureClientSecretCredentials>(std::move(*service));
    c->ServiceCredentialsEnabled = false;
    return cred::CredentialsPtr(std::move(c));
  }
  return Fail("the authentication type '" + kind + "' not supported");
}

}  // namespace

// Matching is exact and case-sensitive; an empty name means the public cloud.
Result<std::string> ResolveLegacyCloudName(std::string_view cloud_name) {
  if (cloud_name.empty() || cloud_name == "azuremonitor") return std::string(azure::settings::kAzurePublic);
  if (cloud_name == "govazuremonitor") return std::string(azure::settings::kAzureUSGovernment);
  if (cloud_name == "chinaazuremonitor") return std::string(azure::settings::kAzureChina);
  if (cloud_name == "customizedazuremonitor") return std::string(kAzureCustomizedCloud);
  return Fail("the Azure cloud '" + std::string(cloud_name) + "' not supported by Azure Monitor datasource");
}

Result<cred::CredentialsPtr> FromDatasourceData(const nlohmann::json& data, const cred::SecureData& secure) {
  auto current = cred::FromDatasourceData(data, secure);
  if (!current) return Fail(current.error());
  if (*current) return *current;
  return fromLegacyData(data, secure);
}

}  // namespace kv::azmon::azmoncredentials
