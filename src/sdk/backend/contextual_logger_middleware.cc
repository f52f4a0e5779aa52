#include "sdk/backend/call_info.h"
#include "sdk/backend/middleware_base.h"
#include "sdk/backend/middlewares.h"
#include "sdk/log/context_logger.h"

namespace kv::sdk::backend {

namespace {

// The plugin id is the same in every call: each thread keeps the last one
// as a shared text for the calls' log attributes.
std::shared_ptr<const std::string> pluginIDText(const std::string& id) {
  thread_local std::shared_ptr<const std::string> last;
  if (!last || *last != id) last = std::make_shared<const std::string>(id);
  return last;
}

class ContextualLoggerMiddleware : public ContextStepHandler {
 public:
  using ContextStepHandler::ContextStepHandler;

 protected:
  Context common(const Context& ctx, const PluginContext& pctx) override {
    // Each value built once in place (a braced list would be copied).
    log::Pairs attrs;
    attrs.reserve(16);
    attrs.emplace_back("pluginId");
    attrs.emplace_back(log::Value::SharedText(pluginIDText(pctx.PluginID)));
    attrs.emplace_back("pluginVersion");
    attrs.emplace_back(pctx.PluginVersion);
    if (std::string ep = EndpointFromContext(ctx); !ep.empty()) {
      attrs.emplace_back("endpoint");
      attrs.emplace_back(std::move(ep));
    }
    if (const auto sc = tracing::SpanFromContext(ctx)->GetSpanContext(); sc.IsValid()) {
      attrs.emplace_back("traceId");
      attrs.emplace_back(sc.trace_id.Hex());
    }
    if (pctx.DataSourceInstanceSettings) {
      attrs.emplace_back("dsName");
      // Held within the shared settings record, which no holder changes in place.
      const auto settings = pctx.DataSourceInstanceSettings.Share();
      attrs.emplace_back(log::Value::SharedText(std::shared_ptr<const std::string>(settings, &settings->Name)));
      attrs.emplace_back("dsUid");
      attrs.emplace_back(pctx.DataSourceInstanceSettings->UID);
      if (pctx.User) {
        attrs.emplace_back("uname");
        attrs.emplace_back(pctx.User->Name);
      }
    }
    // The host adds its own attributes as "key:::value" entries.
    for (const std::string& v : IncomingMetadataValues(ctx, "loggerParamsCtxMetadata")) {
      const size_t sep = v.find(":::");
      if (sep == std::string::npos || v.find(":::", sep + 3) != std::string::npos) continue;
      std::string key = v.substr(0, sep);
      std::string value = v.substr(sep + 3);
      if (key.empty() || value.empty()) continue;
      attrs.emplace_back(std::move(key));
      attrs.emplace_back(std::move(value));
    }
    return log::WithContextualAttributes(ctx, std::move(attrs));
  }
};

}  // namespace

HandlerMiddleware NewContextualLoggerMiddleware() {
  return [](HandlerPtr next) { return std::make_shared<ContextualLoggerMiddleware>(std::move(next)); };
}

}  // namespace kv::sdk::backend
