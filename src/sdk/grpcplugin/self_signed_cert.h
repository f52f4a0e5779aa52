#pragma once
// A fresh self-signed certificate and key for the automatic mutual TLS of the
// plugin connection (both the plugin and test hosts make one per launch).
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::sdk::grpcplugin {

// The loopback host name that both sides of the connection use as the TLS
// server name.
inline constexpr std::string_view kTLSServerName = "localhost";

struct CertificateAndKey {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 PEM
  std::string cert_der;
};

// An ECDSA P-256 certificate for `host`, valid for both server and client
// authentication, that is its own trust anchor.
Result<CertificateAndKey> GenerateSelfSignedCert(std::string_view host = kTLSServerName);

// The certificates of `pem` that parse, written again as PEM blocks; blocks
// that do not parse are left out (empty when none parses).
std::string ParsablePEMCertificates(std::string_view pem);

// PEM "CERTIFICATE" block of DER bytes.
std::string DERToPEMCertificate(std::string_view der);

}  // namespace kv::sdk::grpcplugin
