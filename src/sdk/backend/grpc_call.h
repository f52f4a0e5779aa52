#pragma once
// What every protocol adapter does around a gRPC call: the call context,
// the guard that the serving layer puts around handlers, and the gRPC status
// that a handler's error becomes.
#include <functional>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/error.h"

namespace kv::sdk::backend {

// Runs one call's body. The serving layer supplies a guard that turns an
// unrecoverable failure inside the body into a gRPC error; the default runs
// the body as is.
using CallGuard = std::function<grpc::Status(const std::function<grpc::Status()>& body)>;
grpc::Status RunUnguarded(const std::function<grpc::Status()>& body);

// The call context of a gRPC call: cancelled with the call, with its deadline.
Context ContextFromServerContext(grpc::ServerContextBase* server_context);

// A handler's error as a gRPC status: the gRPC code the error carries, else
// Unknown; the error's message.
grpc::Status ToGRPCStatus(const Error& err);

}  // namespace kv::sdk::backend
