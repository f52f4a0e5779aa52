#pragma once
// The gRPC server metrics: calls started and handled, messages received and
// sent, and the handling time, by call type, service, method and (for
// handled calls) status code. Kept in the process-wide metrics registry.
#include <array>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <new>

#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/server_interceptor.h>

#include "sdk/metrics/registry.h"

namespace kv::sdk::grpcplugin {

// The name of a gRPC status code as the metrics label it ("OK", "Canceled",
// "Unknown", ...).
std::string_view GRPCCodeName(int code);

class ServerMetrics {
 public:
  // Registers the families in `registry` (once per registry; repeats share them).
  explicit ServerMetrics(metrics::Registry& registry);

  // An interceptor factory that records every call of a server.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewInterceptorFactory();

  metrics::CounterVec& started;
  metrics::CounterVec& handled;
  metrics::CounterVec& received;
  metrics::CounterVec& sent;
  metrics::HistogramVec& handling_seconds;
};

// The series of one method, looked up once: a call then only counts.
class MethodSeries {
 public:
  MethodSeries(ServerMetrics& metrics, std::vector<std::string> labels);

  metrics::Counter& Handled(grpc::StatusCode code);

 private:
  metrics::Counter& handledSlowly(grpc::StatusCode code);

  ServerMetrics& metrics_;
  const std::vector<std::string> labels_;
  std::array<std::atomic<metrics::Counter*>, 17> handled_{};

 public:
  metrics::Counter& started;
  metrics::Counter& received;
  metrics::Counter& sent;
  metrics::Histogram& handling_seconds;
};

// The series, in the default registry, of the unary method `full_method`
// ("/package.Service/Method") whose handler counts its own calls: the
// interceptor factories make no interceptor for its calls from then on.
// The interceptor machinery costs a unary call more than all it counts.
MethodSeries& CountUnaryInHandler(std::string_view full_method);

// A unary method's handler, as gRPC's own (RpcMethodHandler), that counts
// the call's server metrics itself at the moments the interceptor would:
// started as the call is matched, received once its message is read, sent
// and handled (with the handling time) as the status goes out.
template <class ServiceType, class RequestType, class ResponseType>
class CountedUnaryHandler final : public grpc::internal::MethodHandler {
 public:
  using Func = std::function<grpc::Status(ServiceType*, grpc::ServerContext*, const RequestType*, ResponseType*)>;

  CountedUnaryHandler(std::string_view full_method, Func func, ServiceType* service)
      : series_(CountUnaryInHandler(full_method)), func_(std::move(func)), service_(service) {}

  void* Deserialize(grpc_call* call, grpc_byte_buffer* req, grpc::Status* status, void** /*handler_data*/) final {
    series_.started.Inc();
    // The call's start is kept in the call's arena just before its request,
    // so the handling time runs from here as it does from the interceptor's birth.
    char* block = static_cast<char*>(
        grpc::g_core_codegen_interface->grpc_call_arena_alloc(call, kRequestOffset + sizeof(RequestType)));
    new (block) Clock::time_point(Clock::now());
    auto* request = new (block + kRequestOffset) RequestType;
    void* read = grpc::internal::UnaryDeserializeHelper(req, status, request);
    if (read) series_.received.Inc();
    return read;
  }

  void RunHandler(const HandlerParameter& param) final {
    // Without a request (its bytes were not the message) the start was
    // dropped with it: the time then runs from here, a moment later.
    const Clock::time_point start = param.request ? startOf(param.request) : Clock::now();
    ResponseType rsp;
    grpc::Status status = param.status;
    if (status.ok()) {
      status = grpc::internal::CatchingFunctionHandler([this, &param, &rsp] {
        return func_(service_, static_cast<grpc::ServerContext*>(param.server_context),
                     static_cast<RequestType*>(param.request), &rsp);
      });
      static_cast<RequestType*>(param.request)->~RequestType();
    }
    // What UnaryRunHandlerHelper sends: the reply only with an OK status.
    if (status.ok()) series_.sent.Inc();
    series_.Handled(status.error_code()).Inc();
    const std::chrono::duration<double> took = Clock::now() - start;
    series_.handling_seconds.Observe(took.count());
    grpc::internal::UnaryRunHandlerHelper(param, &rsp, status);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static_assert(std::is_trivially_destructible_v<Clock::time_point>);
  static_assert(alignof(RequestType) <= alignof(std::max_align_t));  // the arena's alignment
  static constexpr size_t kRequestOffset =
      (sizeof(Clock::time_point) + alignof(RequestType) - 1) / alignof(RequestType) * alignof(RequestType);

  static Clock::time_point startOf(void* request) {
    return *std::launder(reinterpret_cast<Clock::time_point*>(static_cast<char*>(request) - kRequestOffset));
  }

  MethodSeries& series_;
  Func func_;
  ServiceType* service_;
};

}  // namespace kv::sdk::grpcplugin
