#pragma once
// The host's side of a connection to a launched plugin: the gRPC channel
// (mutual TLS when asked), the relay of the plugin's stdio stream, and the
// protocol calls. The plugin context, headers and host configuration sent
// with each call are kept here so commands can share them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/error.h"
#include "hostsim/handshake_line.h"
#include "hostsim/mux_bridge.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/records.h"
#include "sdk/grpcplugin/self_signed_cert.h"

namespace hostsim {

class HostSession {
 public:
  // `client_cert`: the host's certificate and key for mutual TLS, or null.
  // `multiplex`: speak the stream multiplexer over the plugin's socket.
  static kv::Result<std::unique_ptr<HostSession>> Connect(
      const Handshake& handshake, const kv::sdk::grpcplugin::CertificateAndKey* client_cert,
      std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(5000), bool multiplex = false);
  ~HostSession();

  // Relays the plugin's stdio stream to `sink` (channel 1 = stdout, 2 = stderr).
  void StartStdioRelay(std::function<void(int channel, const std::string& data)> sink);

  kv::Result<kv::sdk::backend::CheckHealthResult> CheckHealth();
  kv::Result<std::string> CollectMetrics();
  // The plugin context, headers and deadline of the session are filled in;
  // a plugin context already set in `req` wins over the session's.
  kv::Result<pluginv2::QueryDataResponse> QueryData(pluginv2::QueryDataRequest req);
  // Every message of the answer stream, in order.
  kv::Result<std::vector<pluginv2::CallResourceResponse>> CallResource(pluginv2::CallResourceRequest req);
  // Asks the plugin to stop. The answer may be cut off by the stop itself.
  kv::Status Shutdown();

  // What every call carries.
  pluginv2::PluginContext plugin_context;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> metadata;  // gRPC metadata (a "traceparent", say)
  std::chrono::milliseconds call_timeout{30000};
  std::string frames_dir;  // where query-data saves Arrow frames; empty: not saved

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // The multiplexed connection, when the session speaks it.
  MuxBridge* mux() const { return mux_.get(); }
  // Another channel with a connection of its own, set up as the session's.
  std::shared_ptr<grpc::Channel> NewChannel() const;
  // A client context with the call deadline and metadata.
  std::unique_ptr<grpc::ClientContext> NewCallContext() const;
  // A gRPC failure as an error ("<method>: rpc error: code = <Name> desc = <message>"),
  // followed by " (errorSource: <source>)" when the status carries the source.
  static kv::Error CallError(std::string_view method, const grpc::Status& status);

 private:
  HostSession() = default;
  std::unique_ptr<MuxBridge> mux_;
  std::string target_;
  std::shared_ptr<grpc::ChannelCredentials> credentials_;
  grpc::ChannelArguments channel_args_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::ClientContext> stdio_context_;
  std::thread stdio_thread_;
};

}  // namespace hostsim
