/*
 * Wraps handler calls in an internal span named after the endpoint. The factory at the end binds a
 * provider into a middleware, and handlers made from it send their calls through around, which
 * starts the span, runs the call, then records its outcome and ends the span. When nothing would
 * record, the call runs with the caller's context unchanged.
 */
#include "sdk/backend/call_info.h"
#include "sdk/backend/error_source.h"
#include "sdk/backend/middleware_base.h"
#include "sdk/backend/middlewares.h"

namespace kv::sdk::backend {

namespace {

class TracingMiddleware : public AroundHandler {
 public:
  TracingMiddleware(HandlerPtr next, std::shared_ptr<tracing::TracerProvider> provider)
      : AroundHandler(std::move(next)), provider_(std::move(provider)) {}

 protected:
  void around(const Context& ctx, const PluginContext& pctx, const Call& call) override {
    // Without a provider of its own, the global one is asked for on each call, not fixed at
    // construction.
    const auto provider = provider_ ? provider_ : tracing::GetTracerProvider();
    // Neither this provider nor the caller's span records: the span would
    // be the caller's context again, its attributes dropped.
    if (!provider->Recording() && !tracing::SpanFromContext(ctx)->IsRecording()) {
      call(ctx);
      return;
    }
    tracing::Attributes attrs{{"plugin_id", pctx.PluginID}, {"org_id", static_cast<int64_t>(pctx.OrgID)}};
    if (pctx.DataSourceInstanceSettings) {
      attrs.emplace_back("datasource_name", pctx.DataSourceInstanceSettings->Name);
      attrs.emplace_back("datasource_uid", pctx.DataSourceInstanceSettings->UID);
    }
    if (pctx.User) attrs.emplace_back("user", pctx.User->Name);
    auto [span_ctx, span] = provider->GetTracer("korvane-plugin-sdk")
                                .Start(ctx, "sdk." + EndpointFromContext(ctx), {tracing::SpanKind::kInternal, attrs});
    // The call gets span_ctx, not ctx, so spans started inside it become children of this one.
    const CallOutcome o = call(span_ctx);
    // What a span that records nothing would only drop is not built.
    if (span->IsRecording()) {
      span->SetAttributes({{"request_status", std::string(RequestStatusText(o.status))},
                           {"status_source", ErrorSourceFromContext(span_ctx)}});
      if (o.err) {
        span->RecordError(o.err);
        span->SetStatus(tracing::StatusCode::kError, o.err.Message());
      }
    }
    span->End();
  }

 private:
  std::shared_ptr<tracing::TracerProvider> provider_;
};

}  // namespace

HandlerMiddleware NewTracingMiddleware(std::shared_ptr<tracing::TracerProvider> provider) {
  // The provider is copied, not moved, since the middleware may wrap several handlers.
  return [provider](HandlerPtr next) { return std::make_shared<TracingMiddleware>(std::move(next), provider); };
}

}  // namespace kv::sdk::backend
