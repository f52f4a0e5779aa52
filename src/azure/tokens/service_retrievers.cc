#include "azure/tokens/service_retrievers.h"

#include "azure/tokens/client_certificate.h"
#include "azure/tokens/token_cache.h"
#include "sdk/crypto/crypto.h"

namespace kv::azure::tokens {

namespace {
void appendKey(std::string& out, std::initializer_list<std::string_view> parts) {
  size_t size = out.size() + parts.size();
  for (auto p : parts) size += p.size();
  out.reserve(size);
  bool first = true;
  for (auto p : parts) {
    if (!first) out += '|';
    out += p;
    first = false;
  }
}
}  // namespace

// Delegates to the credential stored by Init. Without a successful Init there is none, and the
// call returns an error.
Result<AccessToken> ServiceRetriever::GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) {
  if (!credential_) return Fail("the token retriever was not initialized");
  return credential_->GetToken(ctx, scopes);
}

// The digest is computed from the member because the parameter has been moved from by then.
// Members are initialized in declaration order, so client_secret_ must stay declared before
// secret_digest_.
ClientSecretTokenRetriever::ClientSecretTokenRetriever(std::string authority, std::string tenant_id,
                                                       std::string client_id, std::string client_secret,
                                                       EntraClientOptions options)
    : ServiceRetriever(std::move(options)),
      authority_(std::move(authority)),
      tenant_id_(std::move(tenant_id)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      secret_digest_(sdk::crypto::Sha256Hex(client_secret_)) {}

void ClientSecretTokenRetriever::AppendCacheKey(std::string& out, const std::string& tenant_key) const {
  appendKey(out, {"azure", "clientsecret", authority_, tenant_id_, client_id_, secret_digest_, tenant_key});
}

Status ClientSecretTokenRetriever::Init() {
  auto c = NewClientSecretCredential(authority_, tenant_id_, client_id_, client_secret_, options_);
  if (!c) return Fail(c.error());
  credential_ = *c;
  return {};
}

ClientCertificateTokenRetriever::ClientCertificateTokenRetriever(std::string authority, std::string tenant_id,
                                                                 std::string client_id, std::string certificate_format,
                                                                 std::string client_certificate, std::string private_key,
                                                                 std::string certificate_password,
                                                                 EntraClientOptions options)
    : ServiceRetriever(std::move(options)),
      authority_(std::move(authority)),
      tenant_id_(std::move(tenant_id)),
      client_id_(std::move(client_id)),
      certificate_format_(std::move(certificate_format)),
      client_certificate_(std::move(client_certificate)),
      private_key_(std::move(private_key)),
      certificate_password_(std::move(certificate_password)),
      certificate_digest_(sdk::crypto::Sha256Hex(client_certificate_)) {}

void ClientCertificateTokenRetriever::AppendCacheKey(std::string& out, const std::string& tenant_key) const {
  appendKey(out, {"azure", "clientcertificate", authority_, tenant_id_, client_id_, certificate_digest_, tenant_key});
}

Status ClientCertificateTokenRetriever::Init() {
  ClientCertificatePtr cert;
  if (certificate_format_ == "pem") {
    // Key and certificate go in as one PEM text. The newline keeps the key's END line from running
    // into the certificate's BEGIN line when the key lacks a trailing line break.
    auto c = ClientCertificate::FromPEM(private_key_ + "\n" + client_certificate_);
    if (!c) return Fail(Error::Wrap("ClientCertificateCredential: failed to parse the certificate", c.error()));
    cert = *c;
  } else if (certificate_format_ == "pfx") {
    auto c = ClientCertificate::FromPKCS12(client_certificate_, certificate_password_);
    if (!c) return Fail(Error::Wrap("ClientCertificateCredential: failed to parse the certificate", c.error()));
    cert = *c;
  }
  // Any other format leaves no certificate, which the credential refuses.
  auto cred = NewClientCertificateCredential(authority_, tenant_id_, client_id_, cert, options_);
  if (!cred) return Fail(cred.error());
  credential_ = *cred;
  return {};
}

ManagedIdentityTokenRetriever::ManagedIdentityTokenRetriever(std::string client_id, EntraClientOptions options)
    : ServiceRetriever(std::move(options)), client_id_(std::move(client_id)) {}

void ManagedIdentityTokenRetriever::AppendCacheKey(std::string& out, const std::string& tenant_key) const {
  appendKey(out, {"azure", "msi", client_id_.empty() ? "system" : client_id_, tenant_key});
}

Status ManagedIdentityTokenRetriever::Init() {
  auto c = NewManagedIdentityCredential(client_id_, options_);
  if (!c) return Fail(c.error());
  credential_ = *c;
  return {};
}

WorkloadIdentityTokenRetriever::WorkloadIdentityTokenRetriever(std::string tenant_id, std::string client_id,
                                                               std::string token_file, EntraClientOptions options)
    : ServiceRetriever(std::move(options)),
      tenant_id_(std::move(tenant_id)),
      client_id_(std::move(client_id)),
      token_file_(std::move(token_file)) {}

void WorkloadIdentityTokenRetriever::AppendCacheKey(std::string& out, const std::string& tenant_key) const {
  appendKey(out, {"azure", "wi", tenant_id_.empty() ? "default" : tenant_id_, client_id_.empty() ? "default" : client_id_,
                  tenant_key});
}

Status WorkloadIdentityTokenRetriever::Init() {
  auto c = NewWorkloadIdentityCredential(tenant_id_, client_id_, token_file_, options_);
  if (!c) return Fail(c.error());
  credential_ = *c;
  return {};
}

WorkloadIdentityInMemoryTokenRetriever::WorkloadIdentityInMemoryTokenRetriever(
    std::string tenant_id, std::string client_id, AssertionProviderPtr assertion_provider, std::string assertion_url,
    std::string caller_token_hash, std::string stack_id, EntraClientOptions options)
    : tenant_id_(std::move(tenant_id)),
      client_id_(std::move(client_id)),
      assertion_provider_(std::move(assertion_provider)),
      assertion_url_(std::move(assertion_url)),
      caller_token_hash_(std::move(caller_token_hash)),
      stack_id_(std::move(stack_id)),
      options_(std::move(options)) {}

void WorkloadIdentityInMemoryTokenRetriever::AppendCacheKey(std::string& out, const std::string& tenant_key) const {
  appendKey(out, {"azure", "wi-mem", tenant_id_, client_id_, assertion_url_, caller_token_hash_, stack_id_, tenant_key});
}

Result<AccessToken> WorkloadIdentityInMemoryTokenRetriever::GetAccessToken(const Context& ctx,
                                                                           const std::vector<std::string>& scopes) {
  // The stack of the request wins over the configured one.
  std::string stack = StackOfRequest(ctx);
  if (stack.empty()) stack = stack_id_;
  if (stack.empty()) {
    return Fail(
        "workload identity in memory requires a Korvane Cloud stack, but none was found in the request or the "
        "configuration");
  }
  TokenCredentialPtr cred;
  {
    // The lock covers both lookup and creation, so concurrent first requests for a stack make only
    // one credential. It is released before GetToken, so a slow fetch does not block other callers
    // here.
    std::lock_guard lock(mu_);
    auto it = credentials_.find(stack);
    if (it != credentials_.end()) {
      cred = it->second;
    } else {
      // Local copies let the lambda capture these values instead of `this`, so the callback holds
      // no pointer to the retriever.
      AssertionProviderPtr provider = assertion_provider_;
      const std::string tenant = tenant_id_, client = client_id_;
      auto c = NewClientAssertionCredential(
          tenant, client, [provider, tenant, client](const Context& c) { return provider->GetAssertion(c, tenant, client); },
          options_);
      // A failed creation is not stored, so the next request for the stack tries again.
      if (!c) return Fail(c.error());
      cred = *c;
      credentials_.emplace(stack, cred);
    }
  }
  return cred->GetToken(ctx, scopes);
}

}  // namespace kv::azure::tokens
