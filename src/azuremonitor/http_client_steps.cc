/*
 * Two small helpers for a route's authenticated client: one refuses a client-secret credential
 * whose secret is empty, the other drops empty scopes.
 */
#include "azuremonitor/http_client_steps.h"

namespace kv::azmon {

Status checkRouteCredentials(const azure::credentials::CredentialsPtr& credentials) {
  const auto* c = azure::credentials::As<azure::credentials::AzureClientSecretCredentials>(credentials);
  // Credentials for which As gives null pass here unchecked.
  if (c == nullptr || !c->ClientSecret.empty()) return {};
  return Fail(Error::WithSource(ErrorSource::kDownstream,
                                Error::New("unable to initialize HTTP Client: clientSecret not found")));
}

std::vector<std::string> routeAuthScopes(const AzRoute& route) {
  std::vector<std::string> scopes;
  for (const auto& s : route.Scopes) {
    if (!s.empty()) scopes.push_back(s);
  }
  return scopes;
}

}  // namespace kv::azmon
