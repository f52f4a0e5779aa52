#include "sdk/backend/grpc_call.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/time_math.h"
#include "sdk/backend/call_info.h"
#include "sdk/tracing/propagation.h"
#include "sdk/tracing/tracer.h"

namespace kv::sdk::backend {

namespace {

std::mutex g_call_spans_mu;
std::unordered_map<const grpc::ServerContextBase*, tracing::SpanPtr>& callSpans() {
  static auto* spans = new std::unordered_map<const grpc::ServerContextBase*, tracing::SpanPtr>();
  return *spans;
}

// How often a call's context asks gRPC whether the host cancelled it. On a
// synchronous server IsCancelled polls the call's completion queue under the
// poller's locks, which costs more than a small query does; asked at most
// this often, a cancel is still seen well within a human's patience.
constexpr auto kCancelPollInterval = std::chrono::milliseconds(20);

// IsCancelled, asked at most once per interval by all the threads of a call;
// a cancel once seen stays seen.
class CancelPoll {
 public:
  explicit CancelPoll(grpc::ServerContextBase* call)
      : call_(call), next_(nowTicks() + kCancelPollInterval.count()) {}

  bool operator()() {
    if (cancelled_.load(std::memory_order_acquire)) return true;
    const int64_t now = nowTicks();
    int64_t next = next_.load(std::memory_order_relaxed);
    if (now < next || !next_.compare_exchange_strong(next, now + kCancelPollInterval.count())) return false;
    if (!call_->IsCancelled()) return false;
    cancelled_.store(true, std::memory_order_release);
    return true;
  }

 private:
  static int64_t nowTicks() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  grpc::ServerContextBase* call_;
  std::atomic<int64_t> next_;
  std::atomic<bool> cancelled_{false};
};

// The host's trace context read from the call's metadata as MapCarrier
// reads a map of each name's first value: the exact name first, then any
// name that differs only in letter case.
class MetadataCarrier : public tracing::TextMapCarrier {
 public:
  explicit MetadataCarrier(const IncomingMetadata& md) : md_(md) {}
  std::string Get(std::string_view key) const override {
    // The first value sent under the name, as lower_bound finds it.
    if (auto it = md_.entries.lower_bound(key); it != md_.entries.end() && it->first == key) return it->second;
    for (const auto& [k, v] : md_.entries) {
      if (base::EqualFold(k, key)) return v;
    }
    return "";
  }
  void Set(std::string_view, std::string) override {}  // only read from

 private:
  const IncomingMetadata& md_;
};

}  // namespace

void CallSpans::Put(const grpc::ServerContextBase* call, tracing::SpanPtr span) {
  std::lock_guard lock(g_call_spans_mu);
  callSpans()[call] = std::move(span);
}

void CallSpans::Remove(const grpc::ServerContextBase* call) {
  std::lock_guard lock(g_call_spans_mu);
  callSpans().erase(call);
}

tracing::SpanPtr CallSpans::Find(const grpc::ServerContextBase* call) {
  std::lock_guard lock(g_call_spans_mu);
  auto it = callSpans().find(call);
  return it == callSpans().end() ? nullptr : it->second;
}

grpc::Status RunUnguarded(CallBody body) { return body(); }

Context ContextFromServerContext(grpc::ServerContextBase* server_context) {
  std::optional<Context::Clock::time_point> steady_deadline;
  const auto deadline = server_context->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    // The host's deadline is on the wall clock; the call's is on the
    // steady clock. Either may be far enough out to overflow.
    const auto left = base::TimeLeft(deadline, std::chrono::system_clock::now());
    steady_deadline = base::AddSaturating(Context::Clock::now(), left);
  }
  Context ctx = Context::Background().WithOwnedCancelProbe<CancelPoll>(steady_deadline, server_context);
  // The host's metadata (tenant, log attributes) and its trace context.
  IncomingMetadata md;
  for (const auto& [key, value] : server_context->client_metadata()) {
    md.entries.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  ctx = WithIncomingMetadata(ctx, std::move(md));
  if (auto span = CallSpans::Find(server_context)) return tracing::ContextWithSpan(ctx, std::move(span));
  MetadataCarrier carrier(*ctx.Value<IncomingMetadata>());
  return tracing::GetTextMapPropagator()->Extract(ctx, carrier);
}

grpc::Status ToGRPCStatus(const Error& err) {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  for (Error e = err; e; e = e.Cause()) {
    const ErrorFacts* f = e.Facts();
    if (f && f->grpc_code > 0 && f->grpc_code <= 16) {
      code = static_cast<grpc::StatusCode>(f->grpc_code);
      break;
    }
  }
  return grpc::Status(code, err.Message());
}

}  // namespace kv::sdk::backend
