/*
 * Counts a request once its call has returned, by wrapping the call in AroundHandler's around and
 * incrementing a counter shared by the handlers built from one middleware.
 */
#include "sdk/backend/call_info.h"
#include "sdk/backend/error_source.h"
#include "sdk/backend/middleware_base.h"
#include "sdk/backend/middlewares.h"

namespace kv::sdk::backend {

namespace {

class MetricsMiddleware : public AroundHandler {
 public:
  MetricsMiddleware(HandlerPtr next, metrics::CounterVec& counter) : AroundHandler(std::move(next)), counter_(counter) {}

 protected:
  void around(const Context& ctx, const PluginContext&, const Call& call) override {
    const CallOutcome o = call(ctx);
    // The status exists only after the call. The values must keep the label order of
    // RequestCounter: endpoint, status, status_source.
    counter_
        .WithLabelValues({EndpointFromContext(ctx), std::string(RequestStatusText(o.status)),
                          ErrorSourceFromContext(ctx)})
        .Inc();
  }

 private:
  metrics::CounterVec& counter_;
};

}  // namespace

HandlerMiddleware NewMetricsMiddleware(metrics::Registry& registry) {
  metrics::CounterVec& counter = RequestCounter(registry);
  // The lambda and its handlers hold a reference, so the counter must outlive them.
  return [&counter](HandlerPtr next) { return std::make_shared<MetricsMiddleware>(std::move(next), counter); };
}

}  // namespace kv::sdk::backend
