/*
 * Loads an RSA private key with its certificates and signs data with it. Both parsers collect key
 * and certificates in a State and hand it to make, which checks them, puts the leaf first and
 * computes the thumbprint; callers then get a const object. OpenSSL keeps its errors in a queue
 * per thread, so the queue is cleared after OpenSSL work, lest a later call in the same thread
 * pick up stale entries.
 */
#include "azure/tokens/client_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

#include "sdk/crypto/crypto.h"

namespace kv::azure::tokens {

// Owns one reference to the key and to each certificate. Parsers can therefore return early at any
// point and leave the freeing to the destructor; a null key is fine for EVP_PKEY_free.
struct ClientCertificate::State {
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;  // leaf first
  ~State() {
    EVP_PKEY_free(key);
    for (X509* c : chain) X509_free(c);
  }
};

namespace {

std::string derOf(X509* cert) {
  // With a null pointer i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free after copying.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

ClientCertificate::ClientCertificate(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because State is incomplete in the header, where the unique_ptr could not delete
// it.
ClientCertificate::~ClientCertificate() = default;

size_t ClientCertificate::ChainLength() const { return state_->chain.size(); }

Result<ClientCertificatePtr> ClientCertificate::make(std::unique_ptr<State> state) {
  if (!state->key) return Fail("the certificate data holds no private key");
  if (state->chain.empty()) return Fail("the certificate data holds no certificate");
  // SignRS256 relies on this: with another key type the signature would not be RS256, whatever the
  // token header says.
  if (EVP_PKEY_get_base_id(state->key) != EVP_PKEY_RSA) {
    return Fail("the certificate's private key is not an RSA key");
  }
  // The leaf is the certificate of the private key; it goes first.
  for (size_t i = 0; i < state->chain.size(); ++i) {
    // The match moves to the front and the others keep their order: [ca, intermediate, leaf] with
    // i = 2 becomes [leaf, ca, intermediate].
    if (X509_check_private_key(state->chain[i], state->key) == 1) {
      std::rotate(state->chain.begin(), state->chain.begin() + static_cast<long>(i), state->chain.begin() + static_cast<long>(i) + 1);
      break;
    }
    // Reached only when the current certificate did not match, so at the last index none has.
    if (i + 1 == state->chain.size()) {
      ERR_clear_error();
      return Fail("the private key does not belong to any of the certificates");
    }
  }
  ERR_clear_error();
  // The DER form must be taken before the state is moved into the new object. The constructor is
  // private, which rules out make_shared.
  const std::string der = derOf(state->chain.front());
  std::shared_ptr<ClientCertificate> out(new ClientCertificate(std::move(state)));
  out->thumbprint_ = sdk::crypto::Base64URLEncode(sdk::crypto::Sha1(der));
  return ClientCertificatePtr(std::move(out));
}

Result<ClientCertificatePtr> ClientCertificate::FromPEM(std::string_view pem) {
  auto state = std::make_unique<State>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail("cannot read the certificate data");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text also appears as a failed read and leaves an entry in the error queue,
    // cleared after the loop. Each successful read allocates three buffers that this round has to
    // free, which is why errors are kept in a string until that is done.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    const std::string block = name;
    // The d2i functions advance the pointer they are given, so they get a copy and data stays
    // valid for freeing.
    const unsigned char* p = data;
    std::string error;
    if (block == "CERTIFICATE") {
      if (X509* x = d2i_X509(nullptr, &p, len)) {
        state->chain.push_back(x);
      } else {
        error = "a certificate block does not parse";
      }
    } else if (block == "PRIVATE KEY" || block == "RSA PRIVATE KEY") {
      // Tested before parsing, as assigning a second key would lose the pointer to the first.
      if (state->key) {
        error = "the certificate data holds more than one private key";
      } else if (!(state->key = d2i_AutoPrivateKey(nullptr, &p, len))) {
        error = "the private key does not parse";
      }
    } else if (block == "ENCRYPTED PRIVATE KEY" || std::string(header ? header : "").find("ENCRYPTED") != std::string::npos) {
      error = "the private key is encrypted";
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!error.empty()) {
      BIO_free(bio);
      ERR_clear_error();
      return Fail(error);
    }
  }
  BIO_free(bio);
  ERR_clear_error();
  return make(std::move(state));
}

Result<ClientCertificatePtr> ClientCertificate::FromPKCS12(std::string_view base64, std::string_view password) {
  auto der = sdk::crypto::Base64Decode(base64);
  if (!der) return Fail(Error::Wrap("the certificate is not valid Base64", der.error()));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der->size()));
  if (!p12) {
    ERR_clear_error();
    return Fail("the certificate is not a PKCS#12 archive");
  }
  auto state = std::make_unique<State>();
  X509* leaf = nullptr;
  STACK_OF(X509)* cas = nullptr;
  // PKCS12_parse needs a NUL-terminated password, which a string_view does not promise.
  const std::string pass(password);
  const int ok = PKCS12_parse(p12, pass.c_str(), &state->key, &leaf, &cas);
  PKCS12_free(p12);
  ERR_clear_error();
  if (ok != 1) return Fail("the PKCS#12 archive cannot be opened: wrong password or unsupported format");
  // The leaf can be null even on success; make then looks for the key's certificate among the
  // others.
  if (leaf) state->chain.push_back(leaf);
  if (cas) {
    for (int i = 0; i < sk_X509_num(cas); ++i) state->chain.push_back(sk_X509_value(cas, i));
    sk_X509_free(cas);  // the certificates now belong to the chain
  }
  return make(std::move(state));
}

Result<std::string> ClientCertificate::SignRS256(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return Fail("cannot sign the client assertion");
  size_t len = 0;
  std::string sig;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, state_->key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  if (!ok) return Fail("cannot sign the client assertion");
  return sig;
}

}  // namespace kv::azure::tokens
