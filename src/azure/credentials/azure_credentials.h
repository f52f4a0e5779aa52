#pragma once
// The credential kinds a datasource may authenticate with. They are plain
// records; the token layer turns them into token sources.
//
// Several kinds hold secrets (client secret, private key, certificate
// password, user password): none of these records has a printing operator,
// and their fields must never be written to logs or error messages.
#include <memory>
#include <string>
#include <string_view>

namespace kv::azure::credentials {

inline constexpr const char kAzureAuthClientSecret[] = "clientsecret";
inline constexpr const char kAzureAuthClientSecretObo[] = "clientsecret-obo";
inline constexpr const char kAzureAuthClientCertificate[] = "clientcertificate";
inline constexpr const char kAzureAuthManagedIdentity[] = "msi";
inline constexpr const char kAzureAuthWorkloadIdentity[] = "workloadidentity";
inline constexpr const char kAzureAuthCurrentUserIdentity[] = "currentuser";
inline constexpr const char kAzureAuthEntraPassword[] = "ad-password";

inline constexpr const char kCertificateFormatPem[] = "pem";
inline constexpr const char kCertificateFormatPfx[] = "pfx";

class AzureCredentials {
 public:
  virtual ~AzureCredentials() = default;
  virtual std::string_view AzureAuthType() const = 0;
};
using CredentialsPtr = std::shared_ptr<const AzureCredentials>;

// The record behind `c` when it is of kind T, else null.
template <typename T>
const T* As(const CredentialsPtr& c) {
  return dynamic_cast<const T*>(c.get());
}

struct AzureClientSecretCredentials : AzureCredentials {
  std::string AzureCloud;
  std::string Authority;  // when set, replaces the cloud's Entra ID authority
  std::string TenantId;
  std::string ClientId;
  std::string ClientSecret;
  std::string_view AzureAuthType() const override { return kAzureAuthClientSecret; }
};

struct AzureClientSecretOboCredentials : AzureCredentials {
  AzureClientSecretCredentials ClientSecretCredentials;
  std::string_view AzureAuthType() const override { return kAzureAuthClientSecretObo; }
};

struct AzureClientCertificateCredentials : AzureCredentials {
  std::string AzureCloud;
  std::string Authority;
  std::string TenantId;
  std::string ClientId;
  std::string CertificateFormat;    // "pem" or "pfx"
  std::string ClientCertificate;    // PEM chain, or the PKCS#12 archive in Base64
  std::string PrivateKey;           // PEM key, for "pem"
  std::string CertificatePassword;  // archive password, for "pfx"
  std::string_view AzureAuthType() const override { return kAzureAuthClientCertificate; }
};

struct AzureManagedIdentityCredentials : AzureCredentials {
  std::string ClientId;  // empty: the system-assigned identity
  std::string_view AzureAuthType() const override { return kAzureAuthManagedIdentity; }
};

struct AzureWorkloadIdentityCredentials : AzureCredentials {
  std::string ClientId;
  std::string TenantId;
  std::string_view AzureAuthType() const override { return kAzureAuthWorkloadIdentity; }
};

struct AadCurrentUserCredentials : AzureCredentials {
  bool ServiceCredentialsEnabled = false;
  // Used for requests without a user, and only when enabled above.
  CredentialsPtr ServiceCredentials;
  std::string_view AzureAuthType() const override { return kAzureAuthCurrentUserIdentity; }
};

struct AzureEntraPasswordCredentials : AzureCredentials {
  std::string Password;
  std::string UserId;
  std::string ClientId;
  std::string TenantId;
  std::string_view AzureAuthType() const override { return kAzureAuthEntraPassword; }
};

}  // namespace kv::azure::credentials
