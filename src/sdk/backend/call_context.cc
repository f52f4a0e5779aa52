/*
 * Stores the plugin context and the user in the call context and finds them again by their C++
 * type.
 */
#include "sdk/backend/call_context.h"

namespace kv::sdk::backend {

Context WithPluginContext(const Context& ctx, PluginContext pc) { return ctx.With(std::move(pc)); }

PluginContext PluginConfigFromContext(const Context& ctx) {
  const PluginContext* pc = ctx.Value<PluginContext>();
  // Returns a copy, which stays valid after the context is gone; PluginContextFromContext avoids
  // that copy.
  return pc ? *pc : PluginContext{};
}

const PluginContext* PluginContextFromContext(const Context& ctx) { return ctx.Value<PluginContext>(); }

Context WithUser(const Context& ctx, const std::optional<User>& user) {
  return user ? ctx.With(*user) : ctx;
}

std::optional<User> UserFromContext(const Context& ctx) {
  const User* u = ctx.Value<User>();
  if (!u) return std::nullopt;
  return *u;
}

}  // namespace kv::sdk::backend
