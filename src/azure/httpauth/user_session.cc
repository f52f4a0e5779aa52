/*
 * Ties session IDs to one shared provider, so equal logins get equal IDs until the process
 * restarts and its seed is drawn anew.
 */
#include "azure/httpauth/user_session.h"

#include <mutex>

#include "azure/tokens/user_context.h"
#include "sdk/crypto/crypto.h"

namespace kv::azure::httpauth {

Result<std::shared_ptr<const UserSessionProvider>> UserSessionProvider::ForProcess() {
  static std::once_flag once;
  static Result<std::shared_ptr<const UserSessionProvider>> provider;
  // A failed draw is also final: the lambda returns normally, so call_once does not run it again
  // and later calls get the same error.
  std::call_once(once, [] {
    auto seed = sdk::crypto::RandomBytes(32);
    if (!seed) {
      provider = Fail("failed to generate seed");
      return;
    }
    provider = std::make_shared<const UserSessionProvider>(std::move(*seed));
  });
  return provider;
}

Result<std::string> UserSessionProvider::SessionID(const Context& ctx) const {
  const tokens::CurrentUserContext* user = tokens::GetCurrentUser(ctx);
  if (user == nullptr || !user->User) return std::string();
  return sdk::crypto::Base64URLEncode(sdk::crypto::Sha256(seed_ + user->User->Login), true);
}

}  // namespace kv::azure::httpauth
