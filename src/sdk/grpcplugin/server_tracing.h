#pragma once
// The server side of gRPC tracing: one server span per call, the child of
// the trace context that the host sent in the call's metadata, so that the
// plugin's own spans of the call hang below the host's. The span is made
// available to the call's handler through its server context.
#include <memory>

#include <grpcpp/support/server_interceptor.h>

namespace kv::sdk::grpcplugin {

// An interceptor factory that traces every call of a server with the
// process-wide tracer provider and propagator. Put it first, so that the
// span covers what the other interceptors do.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerTracingInterceptorFactory();

}  // namespace kv::sdk::grpcplugin
