#pragma once
// Building the process-wide tracer from its settings: without an OTLP
// address nothing is recorded (trace context still propagates); with one,
// spans are batched and exported to it.
#include <memory>
#include <string>

#include "base/error.h"
#include "sdk/log/logger.h"
#include "sdk/tracing/propagation.h"
#include "sdk/tracing/tracer.h"

namespace kv::sdk::tracing {

struct Opts {
  std::string address;      // OTLP/gRPC collector; empty: record nothing
  std::string propagation;  // "w3c", "jaeger", "w3c,jaeger"
  // "const" (parameter 0 never, otherwise always), "probabilistic" (the
  // parameter is the ratio), "rateLimiting" (traces per second) or "remote";
  // empty means "const". Children follow their parent's decision.
  std::string sampler_type;
  double sampler_param = 1.0;
  std::string sampler_remote_url;
  std::string sampler_remote_service_name;
  Attributes resource;  // "service.name", "service.version", custom ones
  BatchOptions batch;
};

// The sampler of a type and parameter; an unknown type is an error.
Result<SamplerPtr> NewSampler(const Opts& opts, const log::Logger& logger);
// A provider for `opts` (failure: "new trace provider: %w").
Result<std::shared_ptr<TracerProvider>> NewTracerProvider(const Opts& opts, const log::Logger& logger);
// Installs the provider and the propagator for `opts` process-wide
// (failures: "new trace provider: %w", "new propagator format: %w").
Status InitGlobalTracer(const Opts& opts, const log::Logger& logger = log::Default());

}  // namespace kv::sdk::tracing
