#pragma once
// A source of tokens for one set of credentials, as the token cache uses it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "azure/tokens/access_token.h"

namespace kv::azure::tokens {

class TokenRetriever {
 public:
  virtual ~TokenRetriever() = default;
  virtual Result<AccessToken> GetAccessToken(const Context& ctx, const std::vector<std::string>& scopes) = 0;
  // The credential cache key; `tenant_key` is its last part.
  virtual std::string GetCacheKey(const std::string& tenant_key) const = 0;
  // Appends the same key to `out`, for the cache's lookup of every request:
  // a retriever that builds its key in place spares the cache a copy.
  virtual void AppendCacheKey(std::string& out, const std::string& tenant_key) const {
    out += GetCacheKey(tenant_key);
  }
  // When set, a cached entry made with this retriever must be rebuilt once
  // the time is reached.
  virtual std::optional<Time> GetExpiry() const = 0;
  // Prepares the platform credential; called once per cache entry before
  // its first token, and again after a failure.
  virtual Status Init() = 0;
  // True when the platform credential depends on the request's stack; the
  // cache then keys a request without tenant by its stack.
  virtual bool StackScoped() const { return false; }
};
using TokenRetrieverPtr = std::shared_ptr<TokenRetriever>;

}  // namespace kv::azure::tokens
