/*
 * Opens a server span when a call's initial metadata arrives and ends it when the status goes out,
 * or in the interceptor's destructor if no status was sent. The factory decides once per call
 * whether to trace; gRPC then drives the interceptor through Intercept, one batch at a time. While
 * open, the span is also registered in CallSpans under the call's server context, so Put and
 * Remove must stay paired.
 */
#include "sdk/grpcplugin/server_tracing.h"

#include <map>
#include <string>

#include "sdk/backend/grpc_call.h"
#include "sdk/tracing/propagation.h"
#include "sdk/tracing/tracer.h"

namespace kv::sdk::grpcplugin {

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

constexpr const char* kInstrumentation = "korvane-plugin-sdk/grpc";

// Status codes that are the server's failure rather than the caller's.
bool serverFault(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    // OK lands here too, as do codes such as NOT_FOUND: the span gets the code as an attribute but
    // is not marked as an error.
    default:
      return false;
  }
}

class TracingInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit TracingInterceptor(ServerRpcInfo* info) : info_(info) {}

  ~TracingInterceptor() override {
    // Null once the status has been sent, so a span is not ended twice.
    if (span_) {
      backend::CallSpans::Remove(info_->server_context());
      span_->End();  // a call cut off before its status
    }
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // One batch can carry several hook points, so these are separate ifs in call order: the span
    // must exist before a message is counted, and a reply sent along with the status must be
    // recorded before the span ends.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      start(methods->GetRecvInitialMetadata());
    }
    // A span that records nothing (no exporter, not sampled) is given no
    // events or attributes, which would only be built to be dropped.
    const bool recording = span_ && span_->IsRecording();
    // The message is null when the read brought none, as at the end of the client's stream.
    if (recording && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {
      span_->AddEvent("message", {{"message.type", "RECEIVED"}, {"message.id", ++received_}});
    }
    if (recording && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      span_->AddEvent("message", {{"message.type", "SENT"}, {"message.id", ++sent_}});
    }
    if (span_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      if (recording) {
        const grpc::Status status = methods->GetSendStatus();
        span_->SetAttribute({"rpc.grpc.status_code", static_cast<int>(status.error_code())});
        if (serverFault(status.error_code())) span_->SetStatus(tracing::StatusCode::kError, status.error_message());
      }
      backend::CallSpans::Remove(info_->server_context());
      span_->End();
      span_.reset();
    }
    // Needed on every path: the batch is held until the interceptor lets it go on.
    methods->Proceed();
  }

 private:
  void start(const std::multimap<grpc::string_ref, grpc::string_ref>* metadata) {
    const auto provider = tracing::GetTracerProvider();
    std::map<std::string, std::string> first;
    if (metadata) {
      for (const auto& [key, value] : *metadata) {
        // A repeated key keeps its first value, since try_emplace leaves an existing entry alone.
        first.try_emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
    }
    tracing::MapCarrier carrier(first);
    const Context parent = tracing::GetTextMapPropagator()->Extract(Context::Background(), carrier);

    // "/package.Service/Method"
    std::string_view full = info_->method() ? info_->method() : "";
    // "/pkg.Svc/Get" loses its first slash, the last one is then at 7, and the parts are "pkg.Svc"
    // and "Get". Without a slash only rpc.system is set.
    if (full.starts_with('/')) full.remove_prefix(1);
    const size_t slash = full.rfind('/');
    tracing::Attributes attrs{{"rpc.system", "grpc"}};
    if (slash != std::string_view::npos) {
      attrs.emplace_back("rpc.service", full.substr(0, slash));
      attrs.emplace_back("rpc.method", full.substr(slash + 1));
    }
    auto [ctx, span] = provider->GetTracer(kInstrumentation)
                           .Start(parent, std::string(full), {tracing::SpanKind::kServer, std::move(attrs)});
    span_ = std::move(span);
    backend::CallSpans::Put(info_->server_context(), span_);
  }

  ServerRpcInfo* info_;
  tracing::SpanPtr span_;
  int64_t received_ = 0;
  int64_t sent_ = 0;
};

class TracingInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // None for a call while no provider records: its server span would
  // record nothing, and the call context takes the host's trace context
  // from the metadata itself (ContextFromServerContext).
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    if (!tracing::GetTracerProvider()->Recording()) return nullptr;
    return new TracingInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerTracingInterceptorFactory() {
  return std::make_unique<TracingInterceptorFactory>();
}

}  // namespace kv::sdk::grpcplugin
