#pragma once
// What the serving layer receives: the request handlers (each optional), the
// gRPC limits and extra named services, and how it turns them into the
// protocol servers that make up the plugin service set.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/impl/service_type.h>

#include "base/error.h"
#include "sdk/backend/grpc_call.h"
#include "sdk/backend/query_data.h"
#include "sdk/backend/records.h"
#include "sdk/backend/stream.h"

namespace kv::sdk::grpcplugin {

struct GRPCSettings {
  int MaxReceiveMsgSize = 0;  // 16 MiB when below 1
  int MaxSendMsgSize = 0;     // the server's default when below 1
};

// A gRPC service with the full name under which it is published
// ("pluginv2.Diagnostics").
struct PluginService {
  std::string full_name;
  std::shared_ptr<grpc::Service> service;
};

struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  // Serves chunked queries; without it they are answered with status 501.
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  grpcplugin::GRPCSettings GRPCSettings;
  // Extra named plugin services, copied into the set before the protocol groups.
  std::map<std::string, PluginService> Services;
};

// The protocol servers of the given handlers: diagnostics always; resource,
// data and stream when their handlers are given.
struct ProtocolServers {
  PluginService Diagnostics;
  std::optional<PluginService> Resource;
  std::optional<PluginService> Data;
  std::optional<PluginService> Stream;
};
Result<ProtocolServers> GRPCServeOpts(const ServeOpts& opts);

// The plugin service set: group name ("diagnostics", "resource", "data",
// "stream", or an extra name) to its service.
using PluginSet = std::map<std::string, PluginService>;
Result<PluginSet> NewPluginSet(const ServeOpts& opts);

}  // namespace kv::sdk::grpcplugin
