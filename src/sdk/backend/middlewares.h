#pragma once
// The request middlewares that every call of the host passes, outermost
// first: tenant ID, contextual logger, tracing, metrics, logger, header
// forwarding, alert forwarding, HTTP capture, error source.
#include <memory>
#include <vector>

#include "sdk/backend/handler.h"
#include "sdk/log/logger.h"
#include "sdk/metrics/registry.h"
#include "sdk/tracing/tracer.h"

namespace kv::sdk::backend {

// Copies the first value of the gRPC metadata entry "tenantID" into the call.
HandlerMiddleware NewTenantIDMiddleware();
// Attaches the call's log attributes.
HandlerMiddleware NewContextualLoggerMiddleware();
// One span per call; `provider` null means the process-wide provider.
HandlerMiddleware NewTracingMiddleware(std::shared_ptr<tracing::TracerProvider> provider = nullptr);
// Counts calls in korvane_plugin_request_total.
HandlerMiddleware NewMetricsMiddleware(metrics::Registry& registry = metrics::Registry::Default());
// "Plugin Request Started" / "Plugin Request Completed".
HandlerMiddleware NewLoggerMiddleware(log::Logger logger = log::Default());
// Forwards the request's HTTP headers on outgoing calls of clients that ask for it.
HandlerMiddleware NewHeaderMiddleware();
// Sets "FromAlert" on every outgoing call when the request carries it.
HandlerMiddleware NewAlertForwarderMiddleware();
// Records outgoing HTTP exchanges of a query when the host asks for it.
HandlerMiddleware NewHTTPCaptureMiddleware(log::Logger logger = log::Default());
// Decides whether failures are the plugin's or downstream.
HandlerMiddleware NewErrorSourceMiddleware();

// The nine above in their order.
std::vector<HandlerMiddleware> DefaultHandlerMiddlewares();

// "ok" without an error, "cancelled" for a cancellation, else "error".
RequestStatus RequestStatusFromError(const Error& err);

// The counter of calls: korvane_plugin_request_total{endpoint,status,status_source}.
metrics::CounterVec& RequestCounter(metrics::Registry& registry = metrics::Registry::Default());

}  // namespace kv::sdk::backend
