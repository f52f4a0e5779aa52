#include "sdk/backend/data_server.h"

#include <google/protobuf/arena.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "sdk/backend/convert.h"
#include "sdk/backend/error_source.h"
#include "sdk/backend/query_data_convert.h"
#include "sdk/backend/query_data_request_reader.h"
#include "sdk/backend/status.h"
#include "sdk/data/arrow_writer.h"
#include "sdk/data/frame.h"
#include "sdk/data/frame_json.h"
#include "sdk/grpcplugin/server_metrics.h"

namespace kv::sdk::backend {
namespace {

// The names the host calls, those of pluginv2.Data in backend.proto.
constexpr char kQueryDataMethod[] = "/pluginv2.Data/QueryData";
constexpr char kQueryChunkedDataMethod[] = "/pluginv2.Data/QueryChunkedData";

// Walks the cause chain, so a plugin mark still counts when other errors wrap it. An empty error
// ends the loop at once and gives false.
bool hasPluginSource(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.OwnSource() == ErrorSource::kPlugin) return true;
  }
  return false;
}

// Sends each piece of a chunked answer as one message of the call's stream.
class GRPCChunkedDataWriter : public ChunkedDataWriter {
 public:
  // The stream is borrowed from the running call, so the writer must not outlive that call.
  GRPCChunkedDataWriter(grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* stream, DataFrameFormat format)
      : stream_(stream), format_(format) {}

  kv::Status WriteFrame(const Context&, const std::string& ref_id, const std::string& frame_id,
                        const std::shared_ptr<data::Frame>& frame) override {
    if (!frame) return Fail("frame can not be nil");
    std::shared_ptr<data::Frame> to_send = frame;
    // The frame is shared with the handler, so a missing RefID is filled in on a copy and the
    // handler's frame stays as it was.
    if (frame->RefID.empty()) {
      to_send = std::make_shared<data::Frame>(*frame);
      to_send->RefID = ref_id;
    }
    // Starts as a failure, so a format that matches neither test below is reported instead of
    // sending an empty frame.
    Result<std::string> encoded = Fail("unsupported data frame format");
    if (format_ == DataFrameFormat::kArrow) encoded = data::MarshalArrow(*to_send);
    if (format_ == DataFrameFormat::kJSON) encoded = data::MarshalJSON(*to_send);
    if (!encoded) return Fail(encoded.error());
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(ref_id);
    msg.set_frameid(frame_id);
    msg.set_frame(std::move(*encoded));
    msg.set_format(ConvertToProtobuf(format_));
    return send(msg);
  }

  kv::Status WriteError(const Context&, const std::string& ref_id, int status, const Error& err) override {
    DataResponse r = ErrorResponseWithErrorSource(err);
    // The helper supplies the error source; the caller's status replaces the helper's and must be
    // in place before ProtobufStatus reads the record.
    r.Status = status;
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(ref_id);
    msg.set_error(err.Message());
    msg.set_status(ProtobufStatus(r));
    msg.set_errorsource(std::string(ErrorSourceText(r.ErrorSource)));
    msg.set_format(ConvertToProtobuf(format_));
    return send(msg);
  }

 private:
  kv::Status send(const pluginv2::QueryChunkedDataResponse& msg) {
    // Write returns false once the stream can take no more messages; the handler gets that as an
    // error and can stop producing.
    if (!stream_->Write(msg)) return Fail("failed to send chunked data response: stream closed");
    return {};
  }

  grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* stream_;
  DataFrameFormat format_;
};

}  // namespace

grpc::Status QueryErrorToGRPCStatus(const Error& err) {
  ErrorSource source = ErrorSource::kNone;
  // Downstream is tested first and wins: an error marked as the plugin's that wraps a time-out is
  // still reported as downstream. A cancellation counts as downstream too, so a gRPC code 1 leaves
  // here as code 2 with the detail attached.
  if (IsDownstreamError(err)) {
    source = ErrorSource::kDownstream;
  } else if (hasPluginSource(err)) {
    source = ErrorSource::kPlugin;
  }
  if (source == ErrorSource::kNone) return ToGRPCStatus(err);

  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = std::string(ErrorSourceText(source));
  // gRPC carries rich details as a serialized google.rpc.Status, which repeats the code and
  // message of the outer status.
  google::rpc::Status st;
  st.set_code(static_cast<int>(grpc::StatusCode::UNKNOWN));
  st.set_message(err.Message());
  st.add_details()->PackFrom(info);
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message(), st.SerializeAsString());
}

DataServer::DataServer(std::shared_ptr<QueryDataHandler> handler, std::shared_ptr<QueryChunkedDataHandler> chunked,
                       CallGuard guard)
    : handler_(std::move(handler)), chunked_(std::move(chunked)), guard_(std::move(guard)) {
  // The methods as the generated pluginv2::Data::Service registers them,
  // with the QueryData request and reply taken as bytes: the request is read
  // into an arena (below), the reply is the answer's wire bytes.
  // QueryData counts its own server metrics: an interceptor would put every
  // call through gRPC's interception batches for a few counters.
  AddMethod(new grpc::internal::RpcServiceMethod(
      kQueryDataMethod, grpc::internal::RpcMethod::NORMAL_RPC,
      new grpcplugin::CountedUnaryHandler<DataServer, grpc::ByteBuffer, grpc::ByteBuffer>(
          kQueryDataMethod,
          [](DataServer* self, grpc::ServerContext* ctx, const grpc::ByteBuffer* req, grpc::ByteBuffer* reply) {
            return self->QueryData(ctx, req, reply);
          },
          this)));
  AddMethod(new grpc::internal::RpcServiceMethod(
      kQueryChunkedDataMethod, grpc::internal::RpcMethod::SERVER_STREAMING,
      new grpc::internal::ServerStreamingHandler<DataServer, pluginv2::QueryChunkedDataRequest,
                                                 pluginv2::QueryChunkedDataResponse>(
          [](DataServer* self, grpc::ServerContext* ctx, const pluginv2::QueryChunkedDataRequest* req,
             grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
            return self->QueryChunkedData(ctx, req, writer);
          },
          this)));
}

grpc::Status DataServer::QueryData(grpc::ServerContext* context, const grpc::ByteBuffer* request_bytes,
                                   grpc::ByteBuffer* reply) {
  // The usual request is read from its bytes straight into the record,
  // within the guard as the conversion of a parsed message is.
  grpc::Slice whole;
  if (request_bytes->TrySingleSlice(&whole).ok() || request_bytes->DumpToSingleSlice(&whole).ok()) {
    bool refused = false;
    const grpc::Status st = guard_([&] {
      const std::optional<QueryDataRequest> read =
          ReadQueryDataRequest(std::string_view(reinterpret_cast<const char*>(whole.begin()), whole.size()));
      if (!read) {
        refused = true;
        return grpc::Status::OK;
      }
      return queryData(context, *read, reply);
    });
    if (!refused) return st;
  }
  // Anything else is parsed as a message, as gRPC's own handler parses, with
  // the same status when the bytes are not the message. Its parts
  // (sub-messages, string objects, map nodes) live in an arena that starts
  // on this stack, instead of one heap block each; it only has to last
  // until the request is converted.
  alignas(8) char first_block[4096];
  google::protobuf::ArenaOptions arena_options;
  arena_options.initial_block = first_block;
  arena_options.initial_block_size = sizeof(first_block);
  google::protobuf::Arena arena(arena_options);
  auto* request = google::protobuf::Arena::CreateMessage<pluginv2::QueryDataRequest>(&arena);
  // The bytes are this call's own (gRPC hands them over for the handler to
  // read, then drops them); reading them takes them apart, as gRPC's does.
  auto* bytes = const_cast<grpc::ByteBuffer*>(request_bytes);
  if (grpc::Status st = grpc::GenericDeserialize<grpc::ProtoBufferReader, pluginv2::QueryDataRequest>(bytes, request);
      !st.ok()) {
    return st;
  }
  return guard_([&] { return queryData(context, ConvertFromProtobuf(std::move(*request)), reply); });
}

grpc::Status DataServer::queryData(grpc::ServerContext* context, const QueryDataRequest& req,
                                   grpc::ByteBuffer* reply) {
  const Context ctx = ContextFromServerContext(context);
  auto resp = handler_->QueryData(ctx, req);
  if (!resp) return QueryErrorToGRPCStatus(resp.error());
  if (auto st = EncodeQueryDataResponse(std::move(*resp), req.Format, reply); !st) return ToGRPCStatus(st.error());
  return grpc::Status::OK;
}

grpc::Status DataServer::QueryChunkedData(grpc::ServerContext* context,
                                          const pluginv2::QueryChunkedDataRequest* request,
                                          grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
  return guard_([&] {
    // The refusal travels as a message on the stream and the call itself ends with OK.
    if (!chunked_) {
      pluginv2::QueryChunkedDataResponse msg;
      msg.set_status(501);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    const Context ctx = ContextFromServerContext(context);
    // The chunked request has the plain request's fields under the same numbers.
    pluginv2::QueryDataRequest plain;
    // Serializing and parsing again works because the wire format identifies fields by number, not
    // by message type.
    plain.ParseFromString(request->SerializeAsString());
    const QueryChunkedDataRequest req = ConvertFromProtobuf(plain);
    // Lives on this stack frame: the handler may use it only until it returns.
    GRPCChunkedDataWriter stream(writer, req.Format);
    auto st = chunked_->QueryChunkedData(ctx, req, stream);
    // Pieces written before the error have already been sent; the status only ends the stream.
    if (!st) return QueryErrorToGRPCStatus(st.error());
    return grpc::Status::OK;
  });
}

}  // namespace kv::sdk::backend
