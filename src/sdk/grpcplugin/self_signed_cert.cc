/*
 * Makes a P-256 key with a certificate signed by that same key, and converts certificates to PEM.
 * GenerateSelfSignedCert fills in the certificate, signs it, then encodes it as PEM and DER; a
 * failure in key generation, signing or encoding returns an error, and the smart pointers free
 * what was built so far. The two converters work independently of it: one filters PEM text by
 * parsing and rewriting each block, the other wraps bytes without parsing them.
 */
#include "sdk/grpcplugin/self_signed_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "sdk/crypto/crypto.h"

namespace kv::sdk::grpcplugin {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied out while the BIO is alive.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok == 1;
}

}  // namespace

Result<CertificateAndKey> GenerateSelfSignedCert(std::string_view host) {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail("generating the key failed");
  X509Ptr cert(X509_new());
  if (!cert) return Fail("allocating the certificate failed");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return Fail("no random serial number");
  // Clearing the top bit keeps the number within 16 bytes in DER; with it set, a leading zero byte
  // would be added.
  serial_bytes[0] &= 0x7f;
  BNPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return Fail("setting the serial number failed");
  }
  // Starting 30 seconds back tolerates a peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 365 * 24 * 3600);

  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string host_text(host);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Korvane plugin"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host_text.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // The key must be in place before the extensions, because the subject key identifier is a hash
  // of it.
  X509_set_pubkey(cert.get(), key.get());

  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(cert.get(), NID_subject_alt_name, "DNS:" + host_text)) {
    return Fail("adding certificate extensions failed");
  }
  // Signing follows all the setters, since the signature covers the fields and extensions.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail("signing the certificate failed");

  CertificateAndKey out;
  BIOPtr cert_bio(BIO_new(BIO_s_mem()));
  BIOPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("encoding the certificate failed");
  }
  out.cert_pem = bioText(cert_bio.get());
  out.key_pem = bioText(key_bio.get());
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free must
  // release it.
  const int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return Fail("encoding the certificate failed");
  out.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  return out;
}

std::string ParsablePEMCertificates(std::string_view pem) {
  std::string out;
  // Block by block, so that one bad block does not hide the ones after it.
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // The search resumes just after the BEGIN marker, not after the END, so a block cut short does
  // not swallow the one that follows.
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + kBegin.size())) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) break;
    const std::string_view block = pem.substr(at, end + kEnd.size() - at);
    BIOPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) continue;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) continue;
    BIOPtr pem_out(BIO_new(BIO_s_mem()));
    if (pem_out && PEM_write_bio_X509(pem_out.get(), cert.get()) == 1) out += bioText(pem_out.get());
  }
  // Failed parses leave entries in the thread's OpenSSL error queue, which a later caller could
  // take for its own.
  ERR_clear_error();
  return out;
}

std::string DERToPEMCertificate(std::string_view der) {
  const std::string b64 = crypto::Base64Encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // Base64 text of 100 characters becomes lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace kv::sdk::grpcplugin
