/*
 * Fixes the order of the default middlewares and holds the status mapping and request counter that
 * recording code shares.
 */
#include "sdk/backend/middlewares.h"

#include "sdk/backend/error_source.h"

namespace kv::sdk::backend {

// Position matters: the error source step is innermost, so it has finished when the metrics step
// reads the source after its call.
std::vector<HandlerMiddleware> DefaultHandlerMiddlewares() {
  return {
      NewTenantIDMiddleware(),  NewContextualLoggerMiddleware(), NewTracingMiddleware(),
      NewMetricsMiddleware(),   NewLoggerMiddleware(),           NewHeaderMiddleware(),
      NewAlertForwarderMiddleware(), NewHTTPCaptureMiddleware(),  NewErrorSourceMiddleware(),
  };
}

RequestStatus RequestStatusFromError(const Error& err) {
  if (!err) return RequestStatus::kOk;
  return IsCancelledError(err) ? RequestStatus::kCancelled : RequestStatus::kError;
}

metrics::CounterVec& RequestCounter(metrics::Registry& registry) {
  // Callers pass label values by position, in this order.
  return registry.Counters(metrics::Opts{"korvane", "plugin", "request_total", "The total amount of plugin requests"},
                           {"endpoint", "status", "status_source"});
}

}  // namespace kv::sdk::backend
