#pragma once
// Rate-limit sessions: Azure Resource Manager throttles per session ID, so
// every signed-in user gets a stable ID of their own, derived from a seed
// drawn once per process, without revealing the login.
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kv::azure::httpauth {

class UserSessionProvider {
 public:
  explicit UserSessionProvider(std::string seed) : seed_(std::move(seed)) {}

  // The provider holding this process's seed: 32 bytes of the system's
  // cryptographic random source. Error "failed to generate seed".
  static Result<std::shared_ptr<const UserSessionProvider>> ForProcess();

  // The session ID of the request's user: SHA-256 of the seed followed by
  // the user's login, URL-safe Base64 with padding. "" when the request
  // carries no user context or no user.
  Result<std::string> SessionID(const Context& ctx) const;

 private:
  std::string seed_;  // never written anywhere
};

}  // namespace kv::azure::httpauth
