/*
 * Answers the host's Shutdown call with a reactor that finishes with OK as it is built, then runs
 * the stored callback from OnDone.
 */
#include "sdk/grpcplugin/controller.h"

namespace kv::sdk::grpcplugin {

namespace {

// Finishes at once and reports when the answer has left.
class ShutdownReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit ShutdownReactor(std::function<void()> on_done) : on_done_(std::move(on_done)) {
    Finish(grpc::Status::OK);
  }
  void OnDone() override {
    if (on_done_) on_done_();
    // gRPC calls no reaction after OnDone, so the reactor frees itself here.
    delete this;
  }

 private:
  std::function<void()> on_done_;
};

}  // namespace

grpc::ServerUnaryReactor* ControllerServer::Shutdown(grpc::CallbackServerContext*, const plugin::Empty*,
                                                     plugin::Empty*) {
  return new ShutdownReactor(on_shutdown_);
}

}  // namespace kv::sdk::grpcplugin
