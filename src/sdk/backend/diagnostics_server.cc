/*
 * Answers health checks and metric scrapes, each inside guard_. A health check passes through the
 * handler as records, and an error from it becomes a gRPC status; metrics are the registry's text,
 * copied into the response.
 */
#include "sdk/backend/diagnostics_server.h"

#include "sdk/backend/convert.h"

namespace kv::sdk::backend {

// The registry is held as a plain pointer and not owned, so it must outlive the server.
DiagnosticsServer::DiagnosticsServer(std::shared_ptr<CheckHealthHandler> handler, metrics::Registry* registry,
                                     CallGuard guard)
    : handler_(std::move(handler)), registry_(registry), guard_(std::move(guard)) {}

grpc::Status DiagnosticsServer::CheckHealth(grpc::ServerContext* context, const pluginv2::CheckHealthRequest* request,
                                            pluginv2::CheckHealthResponse* response) {
  return guard_([&] {
    // Without a handler the answer is settled before any context or request record is built.
    if (!handler_) {
      response->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    }
    const Context ctx = ContextFromServerContext(context);
    auto result = handler_->CheckHealth(ctx, ConvertFromProtobuf(*request));
    if (!result) return ToGRPCStatus(result.error());
    *response = ConvertToProtobuf(*result);
    return grpc::Status::OK;
  });
}

grpc::Status DiagnosticsServer::CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                                               pluginv2::CollectMetricsResponse* response) {
  return guard_([&] {
    auto text = registry_->Gather();
    // A failed gather leaves the response untouched and becomes the call's status.
    if (!text) return ToGRPCStatus(text.error());
    response->mutable_metrics()->set_prometheus(std::move(*text));
    return grpc::Status::OK;
  });
}

}  // namespace kv::sdk::backend
