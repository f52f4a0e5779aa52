#pragma once
// Failure recovery around every protocol call: an unrecoverable failure
// (an exception) inside a handler is logged and answered with gRPC code 2,
// and the server goes on serving.

#include <grpcpp/support/status.h>

#include "base/function_ref.h"

namespace kv::sdk::grpcplugin {

grpc::Status RecoverCall(base::FunctionRef<grpc::Status()> body);

}  // namespace kv::sdk::grpcplugin
