/*
 * Turns a batch of finished spans into one OTLP request and sends it as a blocking gRPC call on a
 * channel created once in the constructor. Export builds the protobuf message first, then
 * registers its call context in in_flight_ for as long as the call runs. Shutdown, which may come
 * from another thread, uses that set to cancel running calls. The mutex guards just the set and
 * the shutdown flag and is not held during the network call.
 */
#include "sdk/tracing/otlp_exporter.h"

#include <grpcpp/grpcpp.h>

#include <map>

#include "base/time_math.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "sdk/log/logger.h"

namespace kv::sdk::tracing {

namespace {

namespace otlp_collector = opentelemetry::proto::collector::trace::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_common = opentelemetry::proto::common::v1;

void FillKeyValue(const Attribute& a, otlp_common::KeyValue* kv) {
  kv->set_key(a.key);
  otlp_common::AnyValue* v = kv->mutable_value();
  // The branch is picked by the exact type held in the variant, so a bool is not widened to an
  // integer. Whatever is not bool, int64_t or double must be convertible to a protobuf string, or
  // the last branch does not compile.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          v->set_bool_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          v->set_int_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          v->set_double_value(x);
        } else {
          v->set_string_value(x);
        }
      },
      a.value);
}

// The tick count is passed on unscaled, so Time has to count nanoseconds from the Unix epoch. A
// negative count would wrap to a huge unsigned value.
uint64_t UnixNanos(Time t) { return static_cast<uint64_t>(t.time_since_epoch().count()); }

void FillSpan(const SpanData& s, otlp_trace::Span* out) {
  out->set_trace_id(s.context.trace_id.bytes.data(), s.context.trace_id.bytes.size());
  out->set_span_id(s.context.span_id.bytes.data(), s.context.span_id.bytes.size());
  out->set_trace_state(s.context.trace_state);
  // A root span has no valid parent ID; the field then stays unset, which is how OTLP marks a
  // root.
  if (s.parent_span_id.IsValid()) {
    out->set_parent_span_id(s.parent_span_id.bytes.data(), s.parent_span_id.bytes.size());
  }
  out->set_name(s.name);
  // The enum is converted by number, as is the status code below, so the enumerators must keep the
  // same values as their protobuf counterparts.
  out->set_kind(static_cast<otlp_trace::Span::SpanKind>(static_cast<int>(s.kind)));
  out->set_start_time_unix_nano(UnixNanos(s.start));
  out->set_end_time_unix_nano(UnixNanos(s.end));
  for (const Attribute& a : s.attributes) FillKeyValue(a, out->add_attributes());
  for (const SpanEvent& e : s.events) {
    otlp_trace::Span::Event* ev = out->add_events();
    ev->set_time_unix_nano(UnixNanos(e.time));
    ev->set_name(e.name);
    for (const Attribute& a : e.attributes) FillKeyValue(a, ev->add_attributes());
  }
  otlp_trace::Status* st = out->mutable_status();
  st->set_code(static_cast<otlp_trace::Status::StatusCode>(static_cast<int>(s.status_code)));
  st->set_message(s.status_message);
  out->set_flags(s.context.flags);
}

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& endpoint) {
  std::string target = endpoint;
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (target.starts_with("http://")) {
    target.erase(0, 7);
  } else if (target.starts_with("https://")) {
    target.erase(0, 8);
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
  }
  if (!target.empty() && target.back() == '/') target.pop_back();
  return grpc::CreateChannel(target, creds);
}

}  // namespace

OTLPExporter::OTLPExporter(OTLPExporterOptions opts) : opts_(std::move(opts)), channel_(MakeChannel(opts_.endpoint)) {}

OTLPExporter::~OTLPExporter() { Shutdown(); }

Status OTLPExporter::Export(const std::vector<SpanData>& spans) {
  if (spans.empty()) return {};
  otlp_collector::ExportTraceServiceRequest req;
  otlp_trace::ResourceSpans* rs = req.add_resource_spans();
  for (const Attribute& a : opts_.resource) FillKeyValue(a, rs->mutable_resource()->add_attributes());
  // Spans are grouped by scope name, one ScopeSpans for each distinct name. The stored pointers
  // stay valid while more groups are added, because protobuf allocates repeated message elements
  // separately.
  std::map<std::string, otlp_trace::ScopeSpans*> scopes;
  for (const SpanData& s : spans) {
    otlp_trace::ScopeSpans*& ss = scopes[s.scope];
    if (!ss) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(s.scope);
    }
    FillSpan(s, ss->add_spans());
  }

  // A ClientContext serves a single RPC, so each export makes its own.
  grpc::ClientContext call;
  call.set_deadline(base::AddSaturating(std::chrono::system_clock::now(), opts_.timeout));
  {
    // Testing the flag and registering the call under one lock leaves no gap: either Shutdown
    // finds this call in the set and cancels it, or this call sees the flag and is not sent.
    std::lock_guard lock(mu_);
    if (shutdown_) return Fail("trace exporter is shut down");
    in_flight_.insert(&call);
  }
  otlp_collector::ExportTraceServiceResponse resp;
  auto stub = otlp_collector::TraceService::NewStub(channel_);
  const grpc::Status st = stub->Export(&call, req, &resp);
  {
    // The pointer has to leave the set before `call` is destroyed, whether or not the RPC
    // succeeded; otherwise Shutdown could cancel a dead object.
    std::lock_guard lock(mu_);
    in_flight_.erase(&call);
  }
  if (!st.ok()) {
    Error err = Error::New("traces export: " + st.error_message());
    log::Default().Debug("Failed to export spans", {"error", err, "spans", spans.size()});
    return Fail(err);
  }
  // A partial rejection is only logged; the export still counts as successful.
  if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
    log::Default().Debug("Spans rejected by the collector", {"rejected", resp.partial_success().rejected_spans(),
                                                             "error", resp.partial_success().error_message()});
  }
  return {};
}

// Cancelling does not wait: the blocked Export calls return with an error on their own threads.
// Calling this again is harmless, which the destructor relies on after an explicit Shutdown.
void OTLPExporter::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (grpc::ClientContext* c : in_flight_) c->TryCancel();
}

}  // namespace kv::sdk::tracing
