/*
 * Builds the gRPC services that a set of handlers calls for and names them for the host.
 * GRPCServeOpts wraps handlers in server adapters, and NewPluginSet lays the result over the
 * caller's extra services.
 */
#include "sdk/grpcplugin/serve_opts.h"

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/data_server.h"
#include "sdk/backend/diagnostics_server.h"
#include "sdk/backend/resource_server.h"
#include "sdk/backend/stream_server.h"
#include "sdk/grpcplugin/recovery.h"

namespace kv::sdk::grpcplugin {

Result<ProtocolServers> GRPCServeOpts(const ServeOpts& opts) {
  // Each adapter gets this same guard, so all the groups treat a failing handler alike.
  const backend::CallGuard guard = RecoverCall;
  ProtocolServers servers;
  // Made even when CheckHealthHandler is null, since the adapter also takes the default metrics
  // registry.
  servers.Diagnostics = {pluginv2::Diagnostics::service_full_name(),
                         std::make_shared<backend::DiagnosticsServer>(opts.CheckHealthHandler,
                                                                      &metrics::Registry::Default(), guard)};
  if (opts.CallResourceHandler) {
    servers.Resource = PluginService{pluginv2::Resource::service_full_name(),
                                     std::make_shared<backend::ResourceServer>(opts.CallResourceHandler, guard)};
  }
  // A chunked handler given without a QueryDataHandler creates no data service.
  if (opts.QueryDataHandler) {
    servers.Data = PluginService{
        pluginv2::Data::service_full_name(),
        std::make_shared<backend::DataServer>(opts.QueryDataHandler, opts.QueryChunkedDataHandler, guard)};
  }
  if (opts.StreamHandler) {
    servers.Stream = PluginService{pluginv2::Stream::service_full_name(),
                                   std::make_shared<backend::StreamServer>(opts.StreamHandler, guard)};
  }
  return servers;
}

Result<PluginSet> NewPluginSet(const ServeOpts& opts) {
  auto servers = GRPCServeOpts(opts);
  if (!servers) return Fail(servers.error());
  // Protocol groups are assigned over this copy: an extra service named "data" is replaced when a
  // QueryDataHandler exists and stays otherwise.
  PluginSet set = opts.Services;
  set["diagnostics"] = servers->Diagnostics;
  if (servers->Resource) set["resource"] = *servers->Resource;
  if (servers->Data) set["data"] = *servers->Data;
  if (servers->Stream) set["stream"] = *servers->Stream;
  return set;
}

}  // namespace kv::sdk::grpcplugin
