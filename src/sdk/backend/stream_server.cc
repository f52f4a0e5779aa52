/*
 * Passes the three stream calls to the handler, converting requests on the way in and answers on
 * the way out, each inside the guard. Subscribe and publish give one answer, while run sends
 * packets for as long as the handler works.
 */
#include "sdk/backend/stream_server.h"

#include "sdk/backend/convert.h"

namespace kv::sdk::backend {

StreamServer::StreamServer(std::shared_ptr<StreamHandler> handler, CallGuard guard)
    : handler_(std::move(handler)), guard_(std::move(guard)) {}

grpc::Status StreamServer::SubscribeStream(grpc::ServerContext* context,
                                           const pluginv2::SubscribeStreamRequest* request,
                                           pluginv2::SubscribeStreamResponse* response) {
  return guard_([&] {
    auto result = handler_->SubscribeStream(ContextFromServerContext(context), ConvertFromProtobuf(*request));
    // On failure the response is left untouched and the error travels in the gRPC status.
    if (!result) return ToGRPCStatus(result.error());
    *response = ConvertToProtobuf(*result);
    return grpc::Status::OK;
  });
}

grpc::Status StreamServer::PublishStream(grpc::ServerContext* context, const pluginv2::PublishStreamRequest* request,
                                         pluginv2::PublishStreamResponse* response) {
  return guard_([&] {
    auto result = handler_->PublishStream(ContextFromServerContext(context), ConvertFromProtobuf(*request));
    if (!result) return ToGRPCStatus(result.error());
    *response = ConvertToProtobuf(*result);
    return grpc::Status::OK;
  });
}

grpc::Status StreamServer::RunStream(grpc::ServerContext* context, const pluginv2::RunStreamRequest* request,
                                     grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return guard_([&] {
    // Captures the raw writer, which belongs to this call, so the handler must not use the sender
    // after RunStream returns.
    const StreamPacketSender sender = [writer](const std::string& data) -> kv::Status {
      pluginv2::StreamPacket packet;
      packet.set_data(data);
      // A false Write is how the handler learns that the stream is gone.
      if (!writer->Write(packet)) return Fail("failed to send stream packet: stream closed");
      return {};
    };
    // Blocks this call until the handler returns; the status returned afterwards ends the stream.
    auto status = handler_->RunStream(ContextFromServerContext(context), ConvertFromProtobuf(*request), sender);
    if (!status) return ToGRPCStatus(status.error());
    return grpc::Status::OK;
  });
}

}  // namespace kv::sdk::backend
