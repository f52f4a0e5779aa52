#pragma once
// Token retrievers for the signed-in user, through the user-identity token
// endpoint.
#include <string>

#include "azure/tokens/token_client.h"
#include "azure/tokens/token_retriever.h"

namespace kv::azure::tokens {

// Exchanges the user's Entra ID token. The entry lives until the ID token's
// "exp"; a token without a readable "exp" is exchanged on every request.
class OnBehalfOfTokenRetriever : public TokenRetriever {
 public:
  OnBehalfOfTokenRetriever(TokenClientPtr client, std::string user_id, std::string id_token);
  Result<AccessToken> GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) override;
  std::string GetCacheKey(const std::string& tenant_key) const override;
  std::optional<Time> GetExpiry() const override { return expiry_; }
  Status Init() override { return {}; }

 private:
  TokenClientPtr client_;
  std::string user_id_, id_token_;
  Time expiry_{};
};

// Exchanges the user's login name.
class UsernameTokenRetriever : public TokenRetriever {
 public:
  UsernameTokenRetriever(TokenClientPtr client, std::string username);
  Result<AccessToken> GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) override;
  std::string GetCacheKey(const std::string& tenant_key) const override;
  std::optional<Time> GetExpiry() const override { return std::nullopt; }
  Status Init() override { return {}; }

 private:
  TokenClientPtr client_;
  std::string username_;
};

}  // namespace kv::azure::tokens
