#pragma once
// The automatic instance handler: serves every operation of the host by
// getting the instance of the call's datasource and handing the call to it.
#include "sdk/backend/handler.h"
#include "sdk/instancemgmt/instance_manager.h"

namespace kv::sdk::instancemgmt {

class Manager : public backend::Handler {
 public:
  explicit Manager(InstanceManagerPtr im) : im_(std::move(im)) {}

  // An instance that cannot be built fails a query with that error, unless
  // the error carries a source: then the first query answers with it.
  Result<backend::QueryDataResponse> QueryData(const Context& ctx, const backend::QueryDataRequest& req) override;
  kv::Status QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                              backend::ChunkedDataWriter& w) override;
  kv::Status CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                          const backend::CallResourceResponseSender& sender) override;
  // An instance that cannot be built gives an ERROR result with its message.
  Result<backend::CheckHealthResult> CheckHealth(const Context& ctx, const backend::CheckHealthRequest& req) override;
  Result<backend::SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                           const backend::SubscribeStreamRequest& req) override;
  Result<backend::PublishStreamResponse> PublishStream(const Context& ctx,
                                                       const backend::PublishStreamRequest& req) override;
  kv::Status RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                       const backend::StreamPacketSender& sender) override;

 private:
  InstanceManagerPtr im_;
};


}  // namespace kv::sdk::instancemgmt
