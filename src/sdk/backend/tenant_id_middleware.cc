/*
 * Adds a handler wrapper that takes the first "tenantID" value of the incoming call metadata and
 * returns a context carrying it as the tenant ID.
 */
#include "sdk/backend/call_info.h"
#include "sdk/backend/middleware_base.h"
#include "sdk/backend/middlewares.h"

namespace kv::sdk::backend {

namespace {

class TenantIDMiddleware : public ContextStepHandler {
 public:
  using ContextStepHandler::ContextStepHandler;

 protected:
  Context common(const Context& ctx, const PluginContext&) override {
    auto values = IncomingMetadataValues(ctx, "tenantID");
    // A missing key and an empty first value both leave the context as it was.
    if (values.empty() || values.front().empty()) return ctx;
    return WithTenantID(ctx, values.front());
  }
};

}  // namespace

HandlerMiddleware NewTenantIDMiddleware() {
  return [](HandlerPtr next) { return std::make_shared<TenantIDMiddleware>(std::move(next)); };
}

}  // namespace kv::sdk::backend
