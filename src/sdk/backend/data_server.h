#pragma once
// The adapter of the data service: converts each call, runs the query
// handler and returns its answer as the protocol message.
#include <memory>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/grpc_call.h"
#include "sdk/backend/query_data.h"

namespace kv::sdk::backend {

// A query handler's error as a gRPC status. An error that is downstream, or
// that is marked as the plugin's, becomes code 2 (Unknown) with its message
// and one google.rpc.ErrorInfo detail whose metadata is {"errorSource": source},
// so the host can tell who failed; any other error keeps its own status.
grpc::Status QueryErrorToGRPCStatus(const Error& err);

class DataServer final : public pluginv2::Data::Service {
 public:
  // `chunked` may be null: chunked calls are then answered with status 501.
  DataServer(std::shared_ptr<QueryDataHandler> handler, std::shared_ptr<QueryChunkedDataHandler> chunked,
             CallGuard guard = RunUnguarded);

  grpc::Status QueryData(grpc::ServerContext* context, const pluginv2::QueryDataRequest* request,
                         pluginv2::QueryDataResponse* response) override;
  grpc::Status QueryChunkedData(grpc::ServerContext* context, const pluginv2::QueryChunkedDataRequest* request,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) override;

 private:
  std::shared_ptr<QueryDataHandler> handler_;
  std::shared_ptr<QueryChunkedDataHandler> chunked_;
  CallGuard guard_;
};

}  // namespace kv::sdk::backend
