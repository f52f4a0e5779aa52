#pragma once
// Certificates for the fakes: a test CA made once per process, server
// certificates signed by it, and client certificates (RSA) in PEM and
// PKCS#12 form for the certificate credential.
#include <string>
#include <vector>

#include "base/error.h"

namespace kv::fakeazure {

struct TestCA {
  std::string dir;       // temporary folder holding the files below
  std::string ca_file;   // PEM of the CA certificate: what clients trust
  std::string ca_pem;
};

// The CA of this process, created on first use in a temporary folder that is
// removed when the process exits.
const TestCA& SharedTestCA();

struct ServerCertificate {
  std::string cert_file;  // PEM leaf certificate
  std::string key_file;   // PEM private key
};

// What is wrong with a server certificate, for the TLS faults.
enum class CertFlaw {
  kNone,
  kUntrusted,  // self-signed, not by the shared CA
  kExpired,    // by the shared CA, expired yesterday
  kWrongName,  // by the shared CA, for another host name only
};

// A server certificate signed by the shared CA for "localhost",
// "*.localhost", 127.0.0.1, ::1 and the extra DNS names given, written next
// to the CA under `name`; with a flaw, the certificate is spoilt that way.
Result<ServerCertificate> IssueServerCertificate(const std::string& name,
                                                 const std::vector<std::string>& extra_dns_names,
                                                 CertFlaw flaw = CertFlaw::kNone);

// A self-signed RSA client certificate as an application registration
// would hold it.
struct ClientCertificate {
  std::string cert_pem;    // the certificate
  std::string key_pem;     // its unencrypted private key
  std::string pfx_base64;  // PKCS#12 of both, standard Base64
  std::string password;    // the PKCS#12 password
};
Result<ClientCertificate> MakeClientCertificate(const std::string& common_name, const std::string& password);

// Base64url (no padding) of the SHA-1 digest of the DER form of the first
// certificate in `cert_pem`: the "x5t" of a client assertion.
Result<std::string> CertificateThumbprint(const std::string& cert_pem);

}  // namespace kv::fakeazure
