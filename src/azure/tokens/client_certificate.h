#pragma once
// A client certificate with its private key, as the certificate credential
// uses it: parsed from PEM blocks or from a PKCS#12 archive, it names itself
// by the SHA-1 thumbprint of its leaf certificate and signs client
// assertions with RS256.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::azure::tokens {

class ClientCertificate {
 public:
  // PEM text holding a private key and one or more certificates (any order);
  // an encrypted key is refused.
  static Result<std::shared_ptr<const ClientCertificate>> FromPEM(std::string_view pem);
  // A PKCS#12 archive in standard Base64 and its password; the chain is the
  // leaf followed by the archive's CA certificates.
  static Result<std::shared_ptr<const ClientCertificate>> FromPKCS12(std::string_view base64,
                                                                     std::string_view password);
  ~ClientCertificate();
  ClientCertificate(const ClientCertificate&) = delete;
  ClientCertificate& operator=(const ClientCertificate&) = delete;

  // Base64url (unpadded) SHA-1 digest of the leaf certificate's DER form.
  const std::string& Thumbprint() const { return thumbprint_; }
  size_t ChainLength() const;
  // RSASSA-PKCS1-v1_5 with SHA-256 over `data`.
  Result<std::string> SignRS256(std::string_view data) const;

 private:
  struct State;
  explicit ClientCertificate(std::unique_ptr<State> state);
  static Result<std::shared_ptr<const ClientCertificate>> make(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::string thumbprint_;
};
using ClientCertificatePtr = std::shared_ptr<const ClientCertificate>;

}  // namespace kv::azure::tokens
