#pragma once
// Failure recovery around every protocol call: an unrecoverable failure
// (an exception) inside a handler is logged and answered with gRPC code 2,
// and the server goes on serving.
#include <functional>

#include <grpcpp/support/status.h>

namespace kv::sdk::grpcplugin {

grpc::Status RecoverCall(const std::function<grpc::Status()>& body);

}  // namespace kv::sdk::grpcplugin
