/*
 * Turns the JSON settings of a datasource into one credentials record, with identifiers taken from
 * the JSON and secrets from the secure map. FromDatasourceData finds the credentials object and
 * hands it to FromCredentialsObject, which picks the record by "authType". That function calls
 * itself for the service credentials inside a current-user record, passing on the same secure map.
 * The first member that is missing or wrong ends the reading with an error, so a half-filled
 * record is never returned.
 */
#include "azure/credentials/from_datasource_data.h"

#include "azure/credentials/json_fields.h"

namespace kv::azure::credentials {
namespace {

// Null means the key is absent, while a key with empty text gives a pointer to that empty text;
// callers that refuse both must test both. The pointer leads into the map and is good only as long
// as the entry is.
const std::string* secureValue(const SecureData& secure, const char* key) {
  auto it = secure.find(key);
  return it == secure.end() ? nullptr : &it->second;
}

// Client secret and client secret on-behalf-of share their members.
Result<AzureClientSecretCredentials> readClientSecret(const nlohmann::json& obj, const SecureData& secure) {
  AzureClientSecretCredentials c;
  auto cloud = RequiredText(obj, "azureCloud");
  if (!cloud) return Fail(cloud.error());
  auto tenant = RequiredText(obj, "tenantId");
  if (!tenant) return Fail(tenant.error());
  auto client = RequiredText(obj, "clientId");
  if (!client) return Fail(client.error());
  c.AzureCloud = std::move(*cloud);
  c.TenantId = std::move(*tenant);
  c.ClientId = std::move(*client);
  // A missing secret is no error at this point: the record is returned with an empty ClientSecret.
  c.ClientSecret = ClientSecretFromSecureData(secure);
  return c;
}

Result<CredentialsPtr> readClientCertificate(const nlohmann::json& obj, const SecureData& secure) {
  auto c = std::make_shared<AzureClientCertificateCredentials>();
  auto cloud = RequiredText(obj, "azureCloud");
  if (!cloud) return Fail(cloud.error());
  auto tenant = RequiredText(obj, "tenantId");
  if (!tenant) return Fail(tenant.error());
  auto client = RequiredText(obj, "clientId");
  if (!client) return Fail(client.error());
  c->AzureCloud = std::move(*cloud);
  c->TenantId = std::move(*tenant);
  c->ClientId = std::move(*client);

  auto format = RequiredText(obj, "certificateFormat");
  // A format that is absent, null, not a string or empty gives this one message, in place of the
  // field error from RequiredText.
  if (!format || format->empty()) return Fail("no certificate format provided");
  // The comparison is exact, so "PEM" is refused. The branch on the format below relies on this
  // check: whatever is not "pem" there must be "pfx".
  if (*format != kCertificateFormatPem && *format != kCertificateFormatPfx) {
    return Fail("invalid certificate format provided");
  }
  c->CertificateFormat = std::move(*format);

  const std::string* cert = secureValue(secure, "clientCertificate");
  if (cert == nullptr || cert->empty()) return Fail("no certificate provided");
  c->ClientCertificate = *cert;

  // Each format needs its own second secret, and only that one is read: a "pem" record leaves
  // CertificatePassword empty, and a "pfx" record leaves PrivateKey empty.
  if (c->CertificateFormat == kCertificateFormatPem) {
    const std::string* key = secureValue(secure, "privateKey");
    if (key == nullptr || key->empty()) return Fail("no private key provided");
    c->PrivateKey = *key;
  } else {
    const std::string* password = secureValue(secure, "certificatePassword");
    if (password == nullptr || password->empty()) return Fail("no password provided");
    c->CertificatePassword = *password;
  }
  return CredentialsPtr(std::move(c));
}

}  // namespace

std::string ClientSecretFromSecureData(const SecureData& secure) {
  // Presence decides, not content: with "azureClientSecret" set to "" and "clientSecret" set to
  // "x", the result is "".
  if (const std::string* s = secureValue(secure, "azureClientSecret")) return *s;
  if (const std::string* s = secureValue(secure, "clientSecret")) return *s;
  return {};
}

Result<CredentialsPtr> FromDatasourceData(const nlohmann::json& data, const SecureData& secure) {
  auto obj = OptionalObject(data, "azureCredentials");
  if (!obj) return Fail(obj.error());
  // The absent member is a success that carries a null pointer, so callers must test the pointer
  // as well as the result. A member that is present but not an object has already failed above.
  if (*obj == nullptr) return CredentialsPtr();
  return FromCredentialsObject(**obj, secure);
}

Result<CredentialsPtr> FromCredentialsObject(const nlohmann::json& obj, const SecureData& secure) {
  auto auth_type = RequiredText(obj, "authType");
  if (!auth_type) return Fail(auth_type.error());
  const std::string& kind = *auth_type;

  if (kind == kAzureAuthManagedIdentity) {
    // No other member of obj is read for this kind, so ClientId stays empty, which stands for the
    // system-assigned identity.
    return CredentialsPtr(std::make_shared<AzureManagedIdentityCredentials>());
  }
  if (kind == kAzureAuthEntraPassword) {
    auto c = std::make_shared<AzureEntraPasswordCredentials>();
    auto user = RequiredText(obj, "userId");
    if (!user) return Fail(user.error());
    auto client = RequiredText(obj, "clientId");
    if (!client) return Fail(client.error());
    const std::string* password = secureValue(secure, "password");
    if (password == nullptr) return Fail("no password provided");
    c->UserId = std::move(*user);
    c->ClientId = std::move(*client);
    c->Password = *password;
    return CredentialsPtr(std::move(c));
  }
  if (kind == kAzureAuthCurrentUserIdentity) {
    auto c = std::make_shared<AadCurrentUserCredentials>();
    auto enabled = OptionalBool(obj, "serviceCredentialsEnabled");
    if (!enabled) return Fail(enabled.error());
    c->ServiceCredentialsEnabled = *enabled;
    // With the flag off or absent, "serviceCredentials" is not looked at, so even a malformed
    // value there does not fail.
    if (*enabled) {
      auto inner = OptionalObject(obj, "serviceCredentials");
      if (!inner) return Fail(inner.error());
      static const nlohmann::json kEmpty = nlohmann::json::object();
      // When "serviceCredentials" is absent, the empty object makes the nested call fail with "the
      // field 'authType' should be set". The nested record finds its secrets under the same keys
      // as a top-level one, since the secure map has no level of its own for it.
      auto service = FromCredentialsObject(*inner ? **inner : kEmpty, secure);
      if (!service) return Fail(service.error());
      c->ServiceCredentials = std::move(*service);
    }
    return CredentialsPtr(std::move(c));
  }
  if (kind == kAzureAuthClientSecret) {
    auto c = readClientSecret(obj, secure);
    if (!c) return Fail(c.error());
    return CredentialsPtr(std::make_shared<AzureClientSecretCredentials>(std::move(*c)));
  }
  if (kind == kAzureAuthClientSecretObo) {
    auto c = readClientSecret(obj, secure);
    if (!c) return Fail(c.error());
    auto obo = std::make_shared<AzureClientSecretOboCredentials>();
    obo->ClientSecretCredentials = std::move(*c);
    return CredentialsPtr(std::move(obo));
  }
  if (kind == kAzureAuthWorkloadIdentity) {
    auto c = std::make_shared<AzureWorkloadIdentityCredentials>();
    // Both identifiers may be left out and are then empty, but a value that is not a string still
    // fails.
    auto tenant = OptionalText(obj, "tenantId");
    if (!tenant) return Fail(tenant.error());
    auto client = OptionalText(obj, "clientId");
    if (!client) return Fail(client.error());
    c->TenantId = std::move(*tenant);
    c->ClientId = std::move(*client);
    return CredentialsPtr(std::move(c));
  }
  if (kind == kAzureAuthClientCertificate) return readClientCertificate(obj, secure);
  // Kinds are matched by their exact text, so "ClientSecret" ends up here although "clientsecret"
  // is known.
  return Fail("the authentication type '" + kind + "' not supported");
}

}  // namespace kv::azure::credentials
