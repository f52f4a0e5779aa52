#pragma once
// Values that the request middlewares put in the call context and that
// layers further down read: the call's plugin context and the tenant ID of
// the incoming request metadata.
#include <string>

#include "base/context.h"
#include "sdk/backend/records.h"

namespace kv::sdk::backend {

Context WithPluginContext(const Context& ctx, PluginContext pc);
// The call's plugin context, or null when none was attached.
const PluginContext* PluginContextFromContext(const Context& ctx);

Context WithTenantID(const Context& ctx, std::string tenant_id);
// The tenant ID of the call, or "" when the request carried none.
std::string TenantIDFromContext(const Context& ctx);

}  // namespace kv::sdk::backend
