#pragma once
// The controller: the host's Shutdown call. The answer is sent first; once it
// is out, the owner is told to stop the server.
#include <functional>

#include "plugin/grpc_controller.grpc.pb.h"

namespace kv::sdk::grpcplugin {

class ControllerServer final : public plugin::GRPCController::CallbackService {
 public:
  explicit ControllerServer(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context, const plugin::Empty* request,
                                     plugin::Empty* response) override;

 private:
  std::function<void()> on_shutdown_;
};

}  // namespace kv::sdk::grpcplugin
