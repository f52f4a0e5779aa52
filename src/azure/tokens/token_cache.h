#pragma once
// The process-wide token cache. Tokens are kept per credentials (and tenant
// key) and per set of scopes until two minutes before they expire; only one
// task at a time fetches the token of an entry while the others wait for it.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "azure/tokens/token_retriever.h"

namespace kv::azure::tokens {

// Spare room a handed-out token carries, so that the caller can put the
// scheme in front of it ("Bearer ") without a second allocation.
inline constexpr size_t kTokenSchemeRoom = 7;

class ConcurrentTokenCache {
 public:
  virtual ~ConcurrentTokenCache() = default;
  // The token text, with kTokenSchemeRoom bytes to spare.
  virtual Result<std::string> GetAccessToken(const Context& ctx, const TokenRetrieverPtr& retriever,
                                             const std::vector<std::string>& scopes) = 0;
};
using TokenCachePtr = std::shared_ptr<ConcurrentTokenCache>;

// A new, empty cache reading the time from `now`.
TokenCachePtr NewConcurrentTokenCache(NowFunc now = SystemNow);
// The cache shared by every provider of the process.
const TokenCachePtr& ProcessTokenCache();

// The tenant key of a request: its tenant ID, or "".
std::string TenantKey(const Context& ctx);
// The stack of a request: the digits of a plugin-context namespace of the
// form "stacks-<digits>", or "".
std::string StackOfRequest(const Context& ctx);
// The scopes key: the scopes sorted (when two or more) and joined with a blank.
std::string ScopesKey(const std::vector<std::string>& scopes);

}  // namespace kv::azure::tokens
