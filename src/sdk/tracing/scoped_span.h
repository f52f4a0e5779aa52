#pragma once
// A span that ends when its scope ends, on every exit path of an operation,
// and records the error that ends the operation.
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "sdk/tracing/span.h"
#include "sdk/tracing/tracer.h"

namespace kv::sdk::tracing {

class ScopedSpan {
 public:
  // Starts the span with the default tracer; the operation runs on ctx().
  ScopedSpan(const Context& ctx, std::string_view name, SpanStartOptions opts = {}) {
    std::tie(ctx_, span_) = DefaultTracer().Start(ctx, name, std::move(opts));
  }
  ~ScopedSpan() { span_->End(); }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  // The call context that carries the span.
  const Context& ctx() const { return ctx_; }
  Span& span() { return *span_; }

  // Marks the span failed with `err` and returns the failure.
  std::unexpected<Error> Failed(Error err) {
    span_->RecordError(err);
    span_->SetStatus(StatusCode::kError, err.Message());
    return std::unexpected<Error>(std::move(err));
  }

 private:
  Context ctx_;
  SpanPtr span_;
};

}  // namespace kv::sdk::tracing
