#include <cstdlib>

#include "sdk/httpclient/middlewares.h"
#include "sdk/tracing/propagation.h"
#include "sdk/tracing/tracer.h"

namespace kv::sdk::httpclient {

namespace {

class Tracing : public Middleware {
 public:
  explicit Tracing(std::map<std::string, std::string> labels) {
    for (auto& [k, v] : labels) attributes_.emplace_back(k, std::move(v));
  }
  std::string Name() const override { return kTracingMiddlewareName; }

  Result<Response> RoundTrip(const Context& ctx, Request& req, const Next& next) override {
    if (!tracing::GetTracerProvider()->Recording() && !tracing::SpanFromContext(ctx)->IsRecording()) {
      // Nothing records: a span here would only carry the call's own span
      // context, so that context goes on, and into the headers, as it is.
      tracing::HeaderCarrier carrier(req.header);
      tracing::GetTextMapPropagator()->Inject(ctx, carrier);
      return next(ctx, req);
    }
    tracing::SpanStartOptions opts;
    opts.kind = tracing::SpanKind::kClient;
    auto [span_ctx, span] = tracing::DefaultTracer().Start(ctx, "HTTP Outgoing Request", std::move(opts));
    // A span that records nothing is only a context to pass on: its
    // attributes would be thrown away.
    const bool recording = span->IsRecording();
    if (recording) span->SetAttributes(attributes_);
    tracing::HeaderCarrier carrier(req.header);
    tracing::GetTextMapPropagator()->Inject(span_ctx, carrier);

    auto resp = next(span_ctx, req);
    if (!recording) return resp;
    span->SetAttribute({"http.url", req.url});
    span->SetAttribute({"http.method", req.method.empty() ? std::string("GET") : req.method});
    if (!resp) {
      span->RecordError(resp.error());
      span->SetStatus(tracing::StatusCode::kError, "request failed");
    } else {
      span->SetAttribute({"http.status_code", resp->status});
      int64_t length = static_cast<int64_t>(resp->body.size());
      if (const std::string cl = resp->header.Get("Content-Length"); !cl.empty()) length = std::atoll(cl.c_str());
      if (length > 0) span->SetAttribute({"http.response_content_length", static_cast<long long>(length)});
      if (resp->status >= 400) {
        span->SetStatus(tracing::StatusCode::kError, "error with HTTP status code " + std::to_string(resp->status));
      }
    }
    span->End();
    return resp;
  }

 private:
  tracing::Attributes attributes_;
};

}  // namespace

MiddlewarePtr TracingMiddleware(std::map<std::string, std::string> labels) {
  return std::make_shared<Tracing>(std::move(labels));
}

}  // namespace kv::sdk::httpclient
