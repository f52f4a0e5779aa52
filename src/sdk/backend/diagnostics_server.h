#pragma once
// The adapter of the diagnostics service: health checks go to the health
// handler (OK without one); metric collection is answered from the metrics
// registry, without the handler chain.
#include <memory>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/grpc_call.h"
#include "sdk/backend/records.h"
#include "sdk/metrics/registry.h"

namespace kv::sdk::backend {

class DiagnosticsServer final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsServer(std::shared_ptr<CheckHealthHandler> handler,
                             metrics::Registry* registry = &metrics::Registry::Default(),
                             CallGuard guard = RunUnguarded);

  grpc::Status CheckHealth(grpc::ServerContext* context, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override;
  grpc::Status CollectMetrics(grpc::ServerContext* context, const pluginv2::CollectMetricsRequest* request,
                              pluginv2::CollectMetricsResponse* response) override;

 private:
  std::shared_ptr<CheckHealthHandler> handler_;
  metrics::Registry* registry_;
  CallGuard guard_;
};

}  // namespace kv::sdk::backend
