#include "sdk/grpcplugin/controller.h"

#include <atomic>
#include <cstring>

namespace kv::sdk::grpcplugin {

namespace {

using grpc::experimental::InterceptionHookPoints;

constexpr char kShutdownMethod[] = "/plugin.GRPCController/Shutdown";

// Sees the answer go out, then the call close: only then is the owner told,
// so stopping the server cannot cut the answer off.
class AfterShutdownCall final : public grpc::experimental::Interceptor {
 public:
  explicit AfterShutdownCall(const std::function<void()>* on_shutdown) : on_shutdown_(on_shutdown) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) answered_ = true;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_CLOSE) && answered_ && *on_shutdown_) {
      (*on_shutdown_)();
    }
    methods->Proceed();
  }

 private:
  const std::function<void()>* on_shutdown_;
  std::atomic<bool> answered_{false};  // hooks of one call may run on different threads
};

class AfterShutdownCallFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit AfterShutdownCallFactory(const std::function<void()>* on_shutdown) : on_shutdown_(on_shutdown) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    if (std::strcmp(info->method(), kShutdownMethod) != 0) return nullptr;
    return new AfterShutdownCall(on_shutdown_);
  }

 private:
  const std::function<void()>* on_shutdown_;
};

}  // namespace

grpc::Status ControllerServer::Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) {
  return grpc::Status::OK;
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> ControllerServer::NewInterceptorFactory()
    const {
  return std::make_unique<AfterShutdownCallFactory>(&on_shutdown_);
}

}  // namespace kv::sdk::grpcplugin
