#pragma once
// Samplers decide whether a new span records and is exported.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/tracing/span.h"

namespace kv::sdk::tracing {

class Sampler {
 public:
  virtual ~Sampler() = default;
  // `parent` is null for a root span.
  virtual bool ShouldSample(const SpanContext* parent, const TraceID& trace_id, std::string_view name) = 0;
  virtual std::string Description() const = 0;
};
using SamplerPtr = std::shared_ptr<Sampler>;

SamplerPtr AlwaysOn();
SamplerPtr AlwaysOff();
// Samples a fixed share of traces, decided by the trace ID so that every
// process of a trace agrees. A ratio of 1 or more samples everything.
SamplerPtr TraceIDRatioBased(double ratio);
// At most `per_second` new root traces per second (a token bucket).
SamplerPtr RateLimiting(double per_second);
// Follows the parent's decision; roots go to `root`.
SamplerPtr ParentBased(SamplerPtr root);

}  // namespace kv::sdk::tracing
