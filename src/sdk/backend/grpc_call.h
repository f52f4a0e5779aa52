#pragma once
// What every protocol adapter does around a gRPC call: the call context,
// the guard that the serving layer puts around handlers, and the gRPC status
// that a handler's error becomes.
#include <functional>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "sdk/tracing/span.h"

namespace kv::sdk::backend {

// Runs one call's body. The serving layer supplies a guard that turns an
// unrecoverable failure inside the body into a gRPC error; the default runs
// the body as is. The body is only referred to: it runs within the call.
using CallBody = base::FunctionRef<grpc::Status()>;
using CallGuard = std::function<grpc::Status(CallBody body)>;
grpc::Status RunUnguarded(CallBody body);

// The server spans of calls in flight, by their server context: the serving
// layer opens one per call, and the handler's call context is its child.
class CallSpans {
 public:
  static void Put(const grpc::ServerContextBase* call, tracing::SpanPtr span);
  static void Remove(const grpc::ServerContextBase* call);
  // The call's server span, or null.
  static tracing::SpanPtr Find(const grpc::ServerContextBase* call);
};

// The call context of a gRPC call: cancelled with the call, with its
// deadline, the host's metadata and, as the parent of the call's spans, its
// server span (else the trace context the host sent).
Context ContextFromServerContext(grpc::ServerContextBase* server_context);

// A handler's error as a gRPC status: the gRPC code the error carries, else
// Unknown; the error's message.
grpc::Status ToGRPCStatus(const Error& err);

}  // namespace kv::sdk::backend
