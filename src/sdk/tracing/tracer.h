#pragma once
// The tracer: starts spans as children of the span kept in the call context.
// A provider without processors records nothing, but its spans still carry
// the parent's trace context so that it keeps propagating.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/tracing/processor.h"
#include "sdk/tracing/sampler.h"
#include "sdk/tracing/span.h"

namespace kv::sdk::tracing {

struct SpanStartOptions {
  SpanKind kind = SpanKind::kInternal;
  Attributes attributes;
};

struct ProviderOptions {
  SamplerPtr sampler;   // ParentBased(AlwaysOn()) when empty
  Attributes resource;  // "service.name", "service.version", ...
  std::vector<std::shared_ptr<SpanProcessor>> processors;
};

class TracerProvider;

class Tracer {
 public:
  // Starts a span whose parent is the span of `ctx` (a root span when there
  // is none) and returns the context that holds it. When neither the
  // provider nor the parent records, the child would only repeat the
  // parent's trace context: the parent and `ctx` itself are returned, and
  // nothing is built.
  std::pair<Context, SpanPtr> Start(const Context& ctx, std::string_view name, SpanStartOptions opts = {}) const;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<const TracerProvider> provider, std::string name)
      : provider_(std::move(provider)), name_(std::move(name)) {}
  std::shared_ptr<const TracerProvider> provider_;
  std::string name_;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  explicit TracerProvider(ProviderOptions opts);
  // A provider that records nothing.
  static std::shared_ptr<TracerProvider> NoOp();

  Tracer GetTracer(std::string_view name) const;
  bool Recording() const { return processor_ != nullptr; }
  const Attributes& Resource() const { return resource_; }
  const Sampler& GetSampler() const { return *sampler_; }

  Status ForceFlush(std::chrono::milliseconds timeout) const;
  Status Shutdown(std::chrono::milliseconds timeout) const;

 private:
  friend class Tracer;
  SamplerPtr sampler_;
  Attributes resource_;
  std::shared_ptr<SpanProcessor> processor_;
};

// The span of the call context; a span with an invalid context when none.
SpanPtr SpanFromContext(const Context& ctx);
Context ContextWithSpan(const Context& ctx, SpanPtr span);
// Makes an incoming (extracted) span context the parent of the next span.
Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc);

// The process-wide provider (records nothing until one is installed).
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();
// A tracer of the process-wide provider, looked up at each call.
Tracer DefaultTracer();

}  // namespace kv::sdk::tracing
