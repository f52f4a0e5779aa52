#pragma once
// The adapter of the data service: converts each call, runs the query
// handler and returns its answer as the protocol message.
#include <memory>

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/grpc_call.h"
#include "sdk/backend/query_data.h"

namespace kv::sdk::backend {

// A query handler's error as a gRPC status. An error that is downstream, or
// that is marked as the plugin's, becomes code 2 (Unknown) with its message
// and one google.rpc.ErrorInfo detail whose metadata is {"errorSource": source},
// so the host can tell who failed; any other error keeps its own status.
grpc::Status QueryErrorToGRPCStatus(const Error& err);

// The service pluginv2.Data. Its QueryData reply is the answer's wire bytes
// (EncodeQueryDataResponse), so the frames reach gRPC without being copied
// into a protobuf message and serialized again; for the host it is the same
// unary method with the same messages.
class DataServer final : public grpc::Service {
 public:
  // `chunked` may be null: chunked calls are then answered with status 501.
  DataServer(std::shared_ptr<QueryDataHandler> handler, std::shared_ptr<QueryChunkedDataHandler> chunked,
             CallGuard guard = RunUnguarded);

  // `request` holds a pluginv2.QueryDataRequest as sent.
  grpc::Status QueryData(grpc::ServerContext* context, const grpc::ByteBuffer* request, grpc::ByteBuffer* reply);
  grpc::Status QueryChunkedData(grpc::ServerContext* context, const pluginv2::QueryChunkedDataRequest* request,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer);

 private:
  // The call itself, once the request is a record.
  grpc::Status queryData(grpc::ServerContext* context, const QueryDataRequest& req, grpc::ByteBuffer* reply);

  std::shared_ptr<QueryDataHandler> handler_;
  std::shared_ptr<QueryChunkedDataHandler> chunked_;
  CallGuard guard_;
};

}  // namespace kv::sdk::backend
