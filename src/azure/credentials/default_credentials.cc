/*
 * Chooses the credentials of a datasource that names none, and finds the cloud for a given set of
 * credentials. Both work from the host's settings, and both take the default cloud from
 * settings::GetDefaultCloud. The lookup tells the kinds apart by their record type, not by the
 * AzureAuthType text, so a new kind must be added to its casts.
 */
#include "azure/credentials/default_credentials.h"

namespace kv::azure::credentials {

CredentialsPtr GetDefaultCredentials(const settings::AzureSettings& settings) {
  if (settings.ManagedIdentityEnabled) return std::make_shared<AzureManagedIdentityCredentials>();
  if (settings.WorkloadIdentityEnabled) return std::make_shared<AzureWorkloadIdentityCredentials>();
  auto c = std::make_shared<AzureClientSecretCredentials>();
  c->AzureCloud = settings::GetDefaultCloud(settings);
  return c;
}

Result<std::string> GetAzureCloud(const settings::AzureSettings& settings, const CredentialsPtr& credentials) {
  if (!credentials) return Fail("the Azure credentials of type '' not supported");
  if (const auto* c = As<AzureClientSecretCredentials>(credentials)) return c->AzureCloud;
  if (const auto* c = As<AzureClientCertificateCredentials>(credentials)) return c->AzureCloud;
  // The on-behalf-of record holds a client-secret record instead of deriving from it, so the first
  // cast does not catch it.
  if (const auto* c = As<AzureClientSecretOboCredentials>(credentials)) return c->ClientSecretCredentials.AzureCloud;
  if (As<AzureManagedIdentityCredentials>(credentials) || As<AzureWorkloadIdentityCredentials>(credentials) ||
      As<AadCurrentUserCredentials>(credentials) || As<AzureEntraPasswordCredentials>(credentials)) {
    return settings::GetDefaultCloud(settings);
  }
  return Fail("the Azure credentials of type '" + std::string(credentials->AzureAuthType()) + "' not supported");
}

}  // namespace kv::azure::credentials
