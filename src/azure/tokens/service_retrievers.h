#pragma once
// Token retrievers for service credentials: each builds its platform
// credential in Init and names its credentials in the cache key, with
// secrets only as SHA-256 digests.
#include <map>
#include <mutex>
#include <string>

#include "azure/tokens/assertion_provider.h"
#include "azure/tokens/entra_client.h"
#include "azure/tokens/token_retriever.h"

namespace kv::azure::tokens {

// Shared by the service retrievers: how they reach Entra ID.
class ServiceRetriever : public TokenRetriever {
 public:
  explicit ServiceRetriever(EntraClientOptions options) : options_(std::move(options)) {}
  Result<AccessToken> GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) override;
  std::optional<Time> GetExpiry() const override { return std::nullopt; }
  std::string GetCacheKey(const std::string& tenant_key) const final {
    std::string key;
    AppendCacheKey(key, tenant_key);
    return key;
  }
  void AppendCacheKey(std::string& out, const std::string& tenant_key) const override = 0;

 protected:
  EntraClientOptions options_;
  TokenCredentialPtr credential_;  // set by Init
};

class ClientSecretTokenRetriever : public ServiceRetriever {
 public:
  ClientSecretTokenRetriever(std::string authority, std::string tenant_id, std::string client_id,
                             std::string client_secret, EntraClientOptions options = {});
  void AppendCacheKey(std::string& out, const std::string& tenant_key) const override;
  Status Init() override;

 private:
  std::string authority_, tenant_id_, client_id_, client_secret_;
  std::string secret_digest_;  // the cache key names the secret only by its digest
};

class ClientCertificateTokenRetriever : public ServiceRetriever {
 public:
  ClientCertificateTokenRetriever(std::string authority, std::string tenant_id, std::string client_id,
                                  std::string certificate_format, std::string client_certificate,
                                  std::string private_key, std::string certificate_password,
                                  EntraClientOptions options = {});
  void AppendCacheKey(std::string& out, const std::string& tenant_key) const override;
  Status Init() override;

 private:
  std::string authority_, tenant_id_, client_id_, certificate_format_, client_certificate_, private_key_,
      certificate_password_;
  std::string certificate_digest_;  // the cache key names the certificate only by its digest
};

class ManagedIdentityTokenRetriever : public ServiceRetriever {
 public:
  explicit ManagedIdentityTokenRetriever(std::string client_id, EntraClientOptions options = {});
  void AppendCacheKey(std::string& out, const std::string& tenant_key) const override;
  Status Init() override;

 private:
  std::string client_id_;
};

class WorkloadIdentityTokenRetriever : public ServiceRetriever {
 public:
  WorkloadIdentityTokenRetriever(std::string tenant_id, std::string client_id, std::string token_file,
                                 EntraClientOptions options = {});
  void AppendCacheKey(std::string& out, const std::string& tenant_key) const override;
  Status Init() override;

 private:
  std::string tenant_id_, client_id_, token_file_;
};

// Assertions from the assertion service; one client-assertion credential
// per stack.
class WorkloadIdentityInMemoryTokenRetriever : public TokenRetriever {
 public:
  WorkloadIdentityInMemoryTokenRetriever(std::string tenant_id, std::string client_id,
                                         AssertionProviderPtr assertion_provider, std::string assertion_url,
                                         std::string caller_token_hash, std::string stack_id,
                                         EntraClientOptions options = {});
  Result<AccessToken> GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) override;
  std::string GetCacheKey(const std::string& tenant_key) const override {
    std::string key;
    AppendCacheKey(key, tenant_key);
    return key;
  }
  void AppendCacheKey(std::string& out, const std::string& tenant_key) const override;
  std::optional<Time> GetExpiry() const override { return std::nullopt; }
  Status Init() override { return {}; }
  bool StackScoped() const override { return true; }

 private:
  std::string tenant_id_, client_id_;
  AssertionProviderPtr assertion_provider_;
  std::string assertion_url_, caller_token_hash_, stack_id_;
  EntraClientOptions options_;
  std::mutex mu_;
  std::map<std::string, TokenCredentialPtr> credentials_;  // by stack
};

}  // namespace kv::azure::tokens
