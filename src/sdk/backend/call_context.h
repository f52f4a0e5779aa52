#pragma once
// Per-call values that request handling puts into the call context so that
// code far below the protocol layer can reach them.
#include <optional>

#include "base/context.h"
#include "sdk/backend/records.h"

namespace kv::sdk::backend {

Context WithPluginContext(const Context& ctx, PluginContext pc);
// The plugin context of the call, or an empty one when none was set.
PluginContext PluginConfigFromContext(const Context& ctx);
// The call's plugin context, or null when none was attached.
const PluginContext* PluginContextFromContext(const Context& ctx);

// A call without a user (made by the host itself) leaves the context unchanged.
Context WithUser(const Context& ctx, const std::optional<User>& user);
std::optional<User> UserFromContext(const Context& ctx);

}  // namespace kv::sdk::backend
