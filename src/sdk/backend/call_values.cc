/*
 * Puts the plugin context and the tenant ID into the call context and finds them again by type.
 */
#include "sdk/backend/call_values.h"

namespace kv::sdk::backend {

namespace {
// Wrapping the ID gives it a type of its own, apart from other strings in the context.
struct TenantIDValue {
  std::string id;
};
}  // namespace

Context WithPluginContext(const Context& ctx, PluginContext pc) { return ctx.With(std::move(pc)); }

const PluginContext* PluginContextFromContext(const Context& ctx) { return ctx.Value<PluginContext>(); }

Context WithTenantID(const Context& ctx, std::string tenant_id) {
  return ctx.With(TenantIDValue{std::move(tenant_id)});
}

std::string TenantIDFromContext(const Context& ctx) {
  const auto* v = ctx.Value<TenantIDValue>();
  return v ? v->id : std::string();
}

}  // namespace kv::sdk::backend
