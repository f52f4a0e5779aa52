#pragma once
// The controller: the host's Shutdown call. The answer is sent first; once
// the call is over, the owner is told to stop the server. The call is
// served synchronously (see health.h for why no service here uses gRPC's
// callback API); the interceptor that NewInterceptorFactory makes is what
// learns that the call is over.
#include <functional>
#include <memory>

#include <grpcpp/support/server_interceptor.h>

#include "plugin/grpc_controller.grpc.pb.h"

namespace kv::sdk::grpcplugin {

class ControllerServer final : public plugin::GRPCController::Service {
 public:
  explicit ControllerServer(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  grpc::Status Shutdown(grpc::ServerContext* context, const plugin::Empty* request, plugin::Empty* response) override;

  // Tells the owner once a Shutdown call that was answered has closed. Must
  // be installed on the server this controller is registered with.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewInterceptorFactory() const;

 private:
  std::function<void()> on_shutdown_;
};

}  // namespace kv::sdk::grpcplugin
