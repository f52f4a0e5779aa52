// The client certificate of the certificate credential, as a datasource's
// secure settings hold it: PEM text with a private key and certificates, or
// a PKCS#12 archive and its password. Each loads or fails cleanly; a loaded
// certificate names itself and signs.
//
// Input: the PEM text or the archive's bytes (given to the loader in
// Base64, as the settings hold it), optionally followed by a line
// "#password" and the archive's password.
#include "azure/tokens/client_certificate.h"
#include "fuzz_support.h"
#include "sdk/crypto/crypto.h"

using namespace kv;
using azure::tokens::ClientCertificate;

namespace {

void checkLoaded(const Result<azure::tokens::ClientCertificatePtr>& cert, std::string_view what) {
  if (!cert) return;
  fuzz::Check(*cert != nullptr, std::string(what) + " loads as nothing");
  // Base64url of a SHA-1 digest, unpadded.
  fuzz::Check((*cert)->Thumbprint().size() == 27, std::string(what) + " has a malformed thumbprint",
              (*cert)->Thumbprint());
  fuzz::Check((*cert)->ChainLength() >= 1, std::string(what) + " has no certificate");
  (void)(*cert)->SignRS256("header.payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [material, password] = fuzz::SplitAt(fuzz::Text(data, size), "#password");
  checkLoaded(ClientCertificate::FromPEM(material), "a PEM certificate");
  checkLoaded(ClientCertificate::FromPKCS12(sdk::crypto::Base64Encode(material), password), "a PKCS#12 archive");
  return 0;
}
