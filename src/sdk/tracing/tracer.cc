/*
 * Starts spans and keeps the current one in the call context. A start takes the parent from the
 * Context, asks the provider whether it records, lets the sampler decide, and returns a Context
 * holding the result. A span reaches a processor only if the provider has one and the sampler
 * agrees; otherwise it just carries identities. The process-wide provider is swapped as a whole
 * under a mutex, and a Tracer shares ownership of its provider, so tracers taken before a swap
 * keep using the old one.
 */
#include "sdk/tracing/tracer.h"

#include <mutex>

namespace kv::sdk::tracing {

namespace {

// The context is searched by type, so keeping this type local leaves the functions below as the
// way to the entry.
struct CurrentSpan {
  SpanPtr span;
};

std::mutex g_mu;
// Hold g_mu while using the returned reference: it is the shared pointer itself, not a copy.
std::shared_ptr<TracerProvider>& GlobalProvider() {
  static std::shared_ptr<TracerProvider> provider = TracerProvider::NoOp();
  return provider;
}

constexpr const char* kScopeName = "korvane-plugin-sdk";

}  // namespace

TracerProvider::TracerProvider(ProviderOptions opts)
    : sampler_(opts.sampler ? std::move(opts.sampler) : ParentBased(AlwaysOn())),
      resource_(std::move(opts.resource)) {
  // With no processors processor_ stays null, which is what Recording() tests.
  if (opts.processors.size() == 1) {
    processor_ = std::move(opts.processors.front());
  } else if (!opts.processors.empty()) {
    processor_ = std::make_shared<MultiSpanProcessor>(std::move(opts.processors));
  }
}

std::shared_ptr<TracerProvider> TracerProvider::NoOp() { return std::make_shared<TracerProvider>(ProviderOptions{}); }

// The name only goes into recorded spans.
Tracer TracerProvider::GetTracer(std::string_view name) const {
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the provider.
  return Tracer(shared_from_this(), Recording() ? std::string(name) : std::string());
}

Status TracerProvider::ForceFlush(std::chrono::milliseconds timeout) const {
  return processor_ ? processor_->ForceFlush(timeout) : Status{};
}

Status TracerProvider::Shutdown(std::chrono::milliseconds timeout) const {
  return processor_ ? processor_->Shutdown(timeout) : Status{};
}

std::pair<Context, SpanPtr> Tracer::Start(const Context& ctx, std::string_view name, SpanStartOptions opts) const {
  SpanPtr current = SpanFromContext(ctx);
  // A span that records nothing carries its parent's context (or none), so
  // a non-recording parent already is that span.
  if (!provider_->Recording() && !current->IsRecording()) return {ctx, std::move(current)};
  const SpanContext parent = current->GetSpanContext();
  const bool has_parent = parent.IsValid();
  SpanPtr span;
  if (!provider_->Recording()) {
    // Reached only when the parent records but this provider does not; a separate span keeps End()
    // here from ending the parent.
    span = std::make_shared<Span>(has_parent ? parent : SpanContext{});
  } else {
    SpanContext sc;
    // The trace ID must exist before the sampler runs, since a ratio is decided from it.
    sc.trace_id = has_parent ? parent.trace_id : NewTraceID();
    sc.span_id = NewSpanID();
    sc.trace_state = has_parent ? parent.trace_state : std::string();
    const bool sampled = provider_->sampler_->ShouldSample(has_parent ? &parent : nullptr, sc.trace_id, name);
    sc.flags = sampled ? kFlagSampled : 0;
    if (!sampled) {
      span = std::make_shared<Span>(sc);
    } else {
      SpanData data;
      data.context = sc;
      if (has_parent) data.parent_span_id = parent.span_id;
      data.name = std::string(name);
      data.kind = opts.kind;
      data.start = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      // Upserting makes the last of several attributes with one key win.
      for (Attribute& a : opts.attributes) UpsertAttribute(data.attributes, std::move(a));
      data.scope = name_;
      span = std::make_shared<Span>(std::move(data), provider_->processor_);
    }
  }
  return {ContextWithSpan(ctx, span), span};
}

SpanPtr SpanFromContext(const Context& ctx) {
  static const SpanPtr kNone = std::make_shared<Span>(SpanContext{});
  const CurrentSpan* cur = ctx.Value<CurrentSpan>();
  return cur && cur->span ? cur->span : kNone;
}

Context ContextWithSpan(const Context& ctx, SpanPtr span) { return ctx.With(CurrentSpan{std::move(span)}); }

Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(ctx, std::make_shared<Span>(std::move(sc)));
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(g_mu);
  // Null becomes a no-op provider because DefaultTracer() dereferences the result unchecked.
  GlobalProvider() = provider ? std::move(provider) : TracerProvider::NoOp();
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lock(g_mu);
  return GlobalProvider();
}

Tracer DefaultTracer() { return GetTracerProvider()->GetTracer(kScopeName); }

}  // namespace kv::sdk::tracing
