#pragma once
// An access token and the source of tokens that the Entra ID client offers.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kv::azure::tokens {

using Time = std::chrono::system_clock::time_point;
// Reads the current time; replaceable so that expiry can be tested without waiting.
using NowFunc = std::function<Time()>;
inline Time SystemNow() { return std::chrono::system_clock::now(); }

struct AccessToken {
  std::string Token;
  Time ExpiresOn{};  // the zero time when unknown
};

// A platform credential: obtains a token for a list of scopes.
class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  virtual Result<AccessToken> GetToken(const Context& ctx, const std::vector<std::string>& scopes) = 0;
};
using TokenCredentialPtr = std::shared_ptr<TokenCredential>;

}  // namespace kv::azure::tokens
