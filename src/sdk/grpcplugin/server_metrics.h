#pragma once
// The gRPC server metrics: calls started and handled, messages received and
// sent, and the handling time, by call type, service, method and (for
// handled calls) status code. Kept in the process-wide metrics registry.
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace kv::sdk::grpcplugin
