#pragma once
// The adapter of the stream service (subscribe, publish, run).
#include <memory>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/grpc_call.h"
#include "sdk/backend/stream.h"

namespace kv::sdk::backend {

class StreamServer final : public pluginv2::Stream::Service {
 public:
  // `handler` must be present: the service is offered only with one.
  explicit StreamServer(std::shared_ptr<StreamHandler> handler, CallGuard guard = RunUnguarded);

  grpc::Status SubscribeStream(grpc::ServerContext* context, const pluginv2::SubscribeStreamRequest* request,
                               pluginv2::SubscribeStreamResponse* response) override;
  grpc::Status PublishStream(grpc::ServerContext* context, const pluginv2::PublishStreamRequest* request,
                             pluginv2::PublishStreamResponse* response) override;
  grpc::Status RunStream(grpc::ServerContext* context, const pluginv2::RunStreamRequest* request,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;

 private:
  std::shared_ptr<StreamHandler> handler_;
  CallGuard guard_;
};

}  // namespace kv::sdk::backend
