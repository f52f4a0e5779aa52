#pragma once
// The signed-in user of a request, carried in the request context so that
// current-user credentials can exchange the user's identity for a token.
#include <optional>
#include <string>

#include "base/context.h"
#include "sdk/backend/records.h"

namespace kv::azure::tokens {

struct CurrentUserContext {
  std::optional<sdk::backend::User> User;
  std::string IdToken;         // the user's Entra ID token ("X-ID-Token")
  std::string KorvaneIdToken;  // the host's signed identity token of the user
  std::string Cookies;         // the forwarded "Cookie" header
};

Context WithCurrentUser(const Context& ctx, CurrentUserContext user);
// The user context of the request, or null when none was attached.
const CurrentUserContext* GetCurrentUser(const Context& ctx);

// Attach the user context of a request; a null request leaves the context
// unchanged.
Context WithUserFromQueryReq(const Context& ctx, const sdk::backend::QueryDataRequest* req);
Context WithUserFromResourceReq(const Context& ctx, const sdk::backend::CallResourceRequest* req);
Context WithUserFromHealthCheckReq(const Context& ctx, const sdk::backend::CheckHealthRequest* req);

}  // namespace kv::azure::tokens
