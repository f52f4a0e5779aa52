// The trace context of incoming calls and of answers: "traceparent" with
// "tracestate" (W3C) and "uber-trace-id" (Jaeger), in HTTP headers and in
// gRPC metadata. A malformed context is ignored; one that is read travels
// on unchanged: written again and read back, it names the same trace and
// span with the same sampling.
//
// Input: header lines "<name>: <value>".
#include <map>

#include "base/http_header.h"
#include "fuzz_support.h"
#include "sdk/tracing/propagation.h"
#include "sdk/tracing/tracer.h"

using namespace kv;
namespace tracing = sdk::tracing;

namespace {

void checkTravels(const tracing::TextMapPropagator& p, const tracing::TextMapCarrier& carrier, std::string_view what) {
  const Context ctx = p.Extract(Context::Background(), carrier);
  const tracing::SpanContext sc = tracing::SpanFromContext(ctx)->GetSpanContext();
  if (!sc.IsValid()) return;
  base::Header out;
  tracing::HeaderCarrier written(out);
  p.Inject(ctx, written);
  const tracing::SpanContext again =
      tracing::SpanFromContext(p.Extract(Context::Background(), written))->GetSpanContext();
  fuzz::Check(again.IsValid() && again.trace_id == sc.trace_id && again.span_id == sc.span_id &&
                  again.IsSampled() == sc.IsSampled(),
              std::string(what) + ": a trace context changes on its way through", out.Get("traceparent"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Header header;
  std::map<std::string, std::string> metadata;
  std::string_view rest = fuzz::Text(data, size);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    header.Add(line.substr(0, colon), std::string(value));
    metadata[std::string(line.substr(0, colon))] = std::string(value);

    if (auto sc = tracing::ParseTraceParent(value)) {
      const std::string formatted = tracing::FormatTraceParent(*sc);
      auto again = tracing::ParseTraceParent(formatted);
      fuzz::Check(again && again->trace_id == sc->trace_id && again->span_id == sc->span_id &&
                      again->flags == sc->flags,
                  "a written traceparent does not read back", formatted);
    }
  }

  static const auto propagators = [] {
    std::vector<std::pair<std::string, tracing::PropagatorPtr>> out;
    for (const char* format : {"w3c", "jaeger", "w3c,jaeger"}) {
      auto p = tracing::NewPropagatorFormat(format);
      if (!p) fuzz::Broken("a propagator format is refused", format);
      out.emplace_back(format, *p);
    }
    return out;
  }();
  tracing::HeaderCarrier headers(header);
  tracing::MapCarrier map(metadata);
  for (const auto& [format, p] : propagators) {
    checkTravels(*p, headers, format + " headers");
    checkTravels(*p, map, format + " metadata");
  }
  return 0;
}
