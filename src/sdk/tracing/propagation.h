#pragma once
// Trace-context propagation: writes the current span's identity into
// outgoing headers and reads an incoming one, in the W3C trace-context form
// ("traceparent", "tracestate") or the Jaeger form ("uber-trace-id").
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "sdk/tracing/span_context.h"

namespace kv::sdk::tracing {

class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::string Get(std::string_view key) const = 0;  // "" when absent
  virtual void Set(std::string_view key, std::string value) = 0;
};

// HTTP headers (names compared in canonical form).
class HeaderCarrier : public TextMapCarrier {
 public:
  explicit HeaderCarrier(base::Header& header) : header_(header) {}
  std::string Get(std::string_view key) const override { return header_.Get(key); }
  void Set(std::string_view key, std::string value) override { header_.Set(key, std::move(value)); }

 private:
  base::Header& header_;
};

// A plain text map such as gRPC metadata; keys are lower-case on the wire,
// so look-ups ignore letter case.
class MapCarrier : public TextMapCarrier {
 public:
  explicit MapCarrier(std::map<std::string, std::string>& map) : map_(map) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;

 private:
  std::map<std::string, std::string>& map_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Writes the span context of `ctx`'s span; nothing when it is invalid.
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  // A context whose parent span is the one found in `carrier`, or `ctx`
  // unchanged when the carrier holds none (or a malformed one).
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  virtual std::vector<std::string> Fields() const = 0;
};
using PropagatorPtr = std::shared_ptr<const TextMapPropagator>;

PropagatorPtr TraceContextPropagator();  // "w3c"
PropagatorPtr JaegerPropagator();        // "jaeger"
// Injects with every member; extracts with each in turn, the last found wins.
PropagatorPtr CompositePropagator(std::vector<PropagatorPtr> members);

// The propagator of a format name: "w3c", "jaeger", or both joined by a
// comma; an empty name means "w3c".
Result<PropagatorPtr> NewPropagatorFormat(std::string_view format);

// Parsers of the header forms, exposed for the serving layer and tests.
std::optional<SpanContext> ParseTraceParent(std::string_view value);
std::string FormatTraceParent(const SpanContext& sc);

// The process-wide propagator (W3C trace context until another is set).
void SetTextMapPropagator(PropagatorPtr p);
PropagatorPtr GetTextMapPropagator();

}  // namespace kv::sdk::tracing
