#include "sdk/backend/call_info.h"

#include "base/format.h"

namespace kv::sdk::backend {

namespace {
struct TenantIDValue {
  std::string id;
};
}  // namespace

Context WithEndpoint(const Context& ctx, std::string_view endpoint) {
  return ctx.With(EndpointValue{std::string(endpoint)});
}

std::string EndpointFromContext(const Context& ctx) {
  const auto* v = ctx.Value<EndpointValue>();
  return v ? v->name : std::string();
}

Context WithTenantID(const Context& ctx, std::string tenant_id) { return ctx.With(TenantIDValue{std::move(tenant_id)}); }

std::string TenantIDFromContext(const Context& ctx) {
  const auto* v = ctx.Value<TenantIDValue>();
  return v ? v->id : std::string();
}

Context WithIncomingMetadata(const Context& ctx, IncomingMetadata md) { return ctx.With(std::move(md)); }

std::vector<std::string> IncomingMetadataValues(const Context& ctx, std::string_view name) {
  std::vector<std::string> out;
  const auto* md = ctx.Value<IncomingMetadata>();
  if (!md) return out;
  for (const auto& [k, v] : md->entries) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

}  // namespace kv::sdk::backend
