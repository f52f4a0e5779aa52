/*
 * Adds attributes that describe the call to its context for the loggers further down. They form
 * one flat list of alternating keys and values, so every insertion must add both. Plugin ID and
 * version are always in it; the others depend on what the context and the plugin context hold.
 */
#include "sdk/backend/call_info.h"
#include "sdk/backend/middleware_base.h"
#include "sdk/backend/middlewares.h"
#include "sdk/log/context_logger.h"

namespace kv::sdk::backend {

namespace {

class ContextualLoggerMiddleware : public ContextStepHandler {
 public:
  using ContextStepHandler::ContextStepHandler;

 protected:
  Context common(const Context& ctx, const PluginContext& pctx) override {
    log::Pairs attrs{"pluginId", pctx.PluginID, "pluginVersion", pctx.PluginVersion};
    if (std::string ep = EndpointFromContext(ctx); !ep.empty()) attrs.insert(attrs.end(), {"endpoint", ep});
    // Without a valid span context the trace ID is left out.
    if (const auto sc = tracing::SpanFromContext(ctx)->GetSpanContext(); sc.IsValid()) {
      attrs.insert(attrs.end(), {"traceId", sc.trace_id.Hex()});
    }
    if (pctx.DataSourceInstanceSettings) {
      attrs.insert(attrs.end(), {"dsName", pctx.DataSourceInstanceSettings->Name, "dsUid",
                                 pctx.DataSourceInstanceSettings->UID});
      // The user name is added only for calls that have data source settings.
      if (pctx.User) attrs.insert(attrs.end(), {"uname", pctx.User->Name});
    }
    // The host adds its own attributes as "key:::value" entries.
    for (const std::string& v : IncomingMetadataValues(ctx, "loggerParamsCtxMetadata")) {
      const size_t sep = v.find(":::");
      // An entry needs exactly one separator: "a:::b" gives "a" and "b", while "a:::b:::c" is
      // dropped whole.
      if (sep == std::string::npos || v.find(":::", sep + 3) != std::string::npos) continue;
      std::string key = v.substr(0, sep);
      std::string value = v.substr(sep + 3);
      // Drops entries with an empty side, such as ":::b" or "a:::".
      if (key.empty() || value.empty()) continue;
      attrs.insert(attrs.end(), {std::move(key), std::move(value)});
    }
    return log::WithContextualAttributes(ctx, attrs);
  }
};

}  // namespace

HandlerMiddleware NewContextualLoggerMiddleware() {
  return [](HandlerPtr next) { return std::make_shared<ContextualLoggerMiddleware>(std::move(next)); };
}

}  // namespace kv::sdk::backend
