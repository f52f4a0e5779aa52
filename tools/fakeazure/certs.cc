/*
 * Creates the keys and certificates for a fake TLS service and its clients with OpenSSL. A
 * process-wide CA is made on first use, with a temporary directory that holds its PEM file and the
 * server files; server certificates are signed by it, or deliberately flawed, while client
 * certificates are self-signed and stay in memory. makeCertificate builds all of them, and
 * failures return as errors except in the CA's own setup, which aborts.
 */
#include "fakeazure/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "sdk/crypto/crypto.h"

namespace kv::fakeazure {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reports the oldest queued error and then empties the queue, so that a later failure does not
// pick up a stale message.
std::string opensslError(const std::string& what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return what + (e ? std::string(": ") + buf : std::string());
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that values such as "hash" and "keyid:always" are
  // computed from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is still ours to free.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer`
// is null).
Result<X509Ptr> makeCertificate(EVP_PKEY* key, const std::string& cn, EVP_PKEY* issuer_key, X509* issuer,
                                bool is_ca, const std::string& san, long not_before = -3600,
                                long not_after = 30L * 24 * 3600) {
  X509Ptr cert(X509_new());
  if (!cert) return Fail(opensslError("X509_new"));
  // Version numbers start at 0: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Without the top bit the serial encodes in at most 16 bytes, with no leading zero byte to keep
  // it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both limits are offsets in seconds from now; the default start an hour back tolerates a peer
  // whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Korvane fake Azure"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The name is copied, so a self-signed certificate must have its subject complete by this point.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (is_ca) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // Hashes the public key, so it comes after X509_set_pubkey; the CA's own identifier is what the
  // next line copies into the certificates it issues.
  addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (issuer) addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (!san.empty() && !addExt(cert.get(), iss, NID_subject_alt_name, san)) {
    return Fail(opensslError("subjectAltName"));
  }
  // The signature covers all the fields above, so nothing may change after it.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return Fail(opensslError("X509_sign"));
  return cert;
}

std::string pemOfCert(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into the BIO's buffer, so the text is copied out before the BIO is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string pemOfKey(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Status writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) return Fail("cannot write " + path);
  return {};
}

struct CAState {
  TestCA ca;
  PkeyPtr key;
  X509Ptr cert;
  std::mutex mu;  // guards issuing
};

CAState& caState() {
  // Initialised once even when threads race here, and never deleted, so that references and the
  // exit handler stay valid until the process ends.
  static CAState* state = [] {
    auto* s = new CAState();
    char tmpl[] = "/tmp/fakeazure-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) std::abort();
    s->ca.dir = dir;
    s->key.reset(EVP_EC_gen("P-256"));
    auto cert = makeCertificate(s->key.get(), "Korvane fake Azure test CA", s->key.get(), nullptr, true, "");
    if (!s->key || !cert) std::abort();
    s->cert = std::move(*cert);
    s->ca.ca_pem = pemOfCert(s->cert.get());
    s->ca.ca_file = s->ca.dir + "/ca.pem";
    if (!writeFile(s->ca.ca_file, s->ca.ca_pem)) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(caState().ca.dir, ec);
    });
    return s;
  }();
  return *state;
}

}  // namespace

const TestCA& SharedTestCA() { return caState().ca; }

Result<ServerCertificate> IssueServerCertificate(const std::string& name,
                                                 const std::vector<std::string>& extra_dns_names, CertFlaw flaw) {
  CAState& ca = caState();
  std::lock_guard lock(ca.mu);
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(opensslError("EC key generation"));
  // These cover the local names and both loopback addresses; clients match the host against this
  // list rather than the CN.
  std::string san = "DNS:localhost,DNS:*.localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1";
  for (const auto& n : extra_dns_names) san += ",DNS:" + n;
  std::string cn = "localhost";
  EVP_PKEY* issuer_key = ca.key.get();
  X509* issuer = ca.cert.get();
  long not_before = -3600, not_after = 30L * 24 * 3600;
  switch (flaw) {
    case CertFlaw::kNone: break;
    case CertFlaw::kUntrusted:
      // Signed with its own key, it has no chain to the CA that clients are given.
      issuer_key = key.get();
      issuer = nullptr;
      break;
    case CertFlaw::kExpired:
      // Valid from 48 to 24 hours ago.
      not_before = -2L * 24 * 3600;
      not_after = -24L * 3600;
      break;
    case CertFlaw::kWrongName:
      cn = "elsewhere.invalid";
      // Replaces the whole list, extra_dns_names included, so no local name matches.
      san = "DNS:elsewhere.invalid";
      break;
  }
  auto cert = makeCertificate(key.get(), cn, issuer_key, issuer, false, san, not_before, not_after);
  if (!cert) return Fail(cert.error());
  ServerCertificate out;
  // The same name again overwrites the earlier pair of files.
  out.cert_file = ca.ca.dir + "/" + name + ".pem";
  out.key_file = ca.ca.dir + "/" + name + "-key.pem";
  if (auto st = writeFile(out.cert_file, pemOfCert(cert->get())); !st) return Fail(st.error());
  if (auto st = writeFile(out.key_file, pemOfKey(key.get())); !st) return Fail(st.error());
  return out;
}

Result<ClientCertificate> MakeClientCertificate(const std::string& common_name, const std::string& password) {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Fail(opensslError("RSA key generation"));
  auto cert = makeCertificate(key.get(), common_name, key.get(), nullptr, false, "");
  if (!cert) return Fail(cert.error());
  ClientCertificate out;
  out.cert_pem = pemOfCert(cert->get());
  out.key_pem = pemOfKey(key.get());
  out.password = password;
  // The zeros leave algorithms and iteration counts at OpenSSL's defaults.
  PKCS12* p12 = PKCS12_create(password.c_str(), common_name.c_str(), key.get(), cert->get(), nullptr, 0, 0, 0, 0, 0);
  if (!p12) return Fail(opensslError("PKCS12_create"));
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer, which OPENSSL_free releases below.
  const int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  if (len <= 0) return Fail(opensslError("i2d_PKCS12"));
  out.pfx_base64 = sdk::crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

Result<std::string> CertificateThumbprint(const std::string& cert_pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail(opensslError("no certificate in PEM"));
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return Fail(opensslError("i2d_X509"));
  // The digest is over the DER bytes, not the PEM text; in base64url it has the form of the x5t
  // header of a JWT.
  std::string sha1 = sdk::crypto::Sha1(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return sdk::crypto::Base64URLEncode(sha1);
}

}  // namespace kv::fakeazure
