#pragma once
// The adapter of the resource service: each response the handler sends
// becomes one message of the answer stream; without a handler the call is
// answered with a single message of code 501.
#include <memory>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/grpc_call.h"
#include "sdk/backend/records.h"

namespace kv::sdk::backend {

class ResourceServer final : public pluginv2::Resource::Service {
 public:
  explicit ResourceServer(std::shared_ptr<CallResourceHandler> handler, CallGuard guard = RunUnguarded);

  grpc::Status CallResource(grpc::ServerContext* context, const pluginv2::CallResourceRequest* request,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;

 private:
  std::shared_ptr<CallResourceHandler> handler_;
  CallGuard guard_;
};

}  // namespace kv::sdk::backend
