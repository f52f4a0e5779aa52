/*
 * Bridges resource calls from gRPC to the plugin's handler. The whole call runs inside the guard,
 * and each response is converted and written to the stream as soon as the handler sends it.
 */
#include "sdk/backend/resource_server.h"

#include "sdk/backend/convert.h"

namespace kv::sdk::backend {

ResourceServer::ResourceServer(std::shared_ptr<CallResourceHandler> handler, CallGuard guard)
    : handler_(std::move(handler)), guard_(std::move(guard)) {}

grpc::Status ResourceServer::CallResource(grpc::ServerContext* context, const pluginv2::CallResourceRequest* request,
                                          grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return guard_([&] {
    if (!handler_) {
      pluginv2::CallResourceResponse msg;
      // The RPC itself still ends with OK; only the message carries the refusal.
      msg.set_code(501);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    const Context ctx = ContextFromServerContext(context);
    const CallResourceResponseSender sender = [writer](const CallResourceResponse& resp) -> kv::Status {
      // Write returns false once the stream is broken, and the error lets the handler stop
      // sending.
      if (!writer->Write(ConvertToProtobuf(resp))) return Fail("failed to send resource response: stream closed");
      return {};
    };
    auto status = handler_->CallResource(ctx, ConvertFromProtobuf(*request), sender);
    if (!status) return ToGRPCStatus(status.error());
    return grpc::Status::OK;
  });
}

}  // namespace kv::sdk::backend
