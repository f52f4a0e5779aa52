#pragma once
// The plugin's gRPC server: the platform services (health, reflection,
// broker, controller, stdio) and the plugin service set, with the receive
// and send limits, the server metrics and failure recovery. Serving and the
// standalone developer mode share it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include "base/error.h"
#include "sdk/grpcplugin/broker.h"
#include "sdk/grpcplugin/controller.h"
#include "sdk/grpcplugin/health.h"
#include "sdk/grpcplugin/reflection_v1.h"
#include "sdk/grpcplugin/serve_opts.h"
#include "sdk/grpcplugin/stdio.h"
#include "sdk/mux/listener.h"

namespace kv::sdk::grpcplugin {

inline constexpr int kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;

// Kinds of start failures, so the caller can tell a listener failure from a
// registration failure.
extern const ErrorKind kListenerFailure;
extern const ErrorKind kRegistrationFailure;

struct PluginServerOptions {
  std::string address;  // a gRPC listening address, e.g. "unix:/tmp/plugin123"
  std::shared_ptr<grpc::ServerCredentials> credentials;  // insecure when null
  grpcplugin::GRPCSettings GRPCSettings;
  PluginSet plugins;
  std::shared_ptr<StdioQueue> stdio;  // a fresh queue when null
  std::string socket_path;            // removed when the server stops, when set
  // Health, reflection, broker, controller and stdio; the standalone
  // developer mode serves only the plugin services.
  bool platform_services = true;
  // Serve `socket_path` through the stream multiplexer: the gRPC server
  // listens on a private socket, and each multiplexed stream becomes one
  // connection to it (TLS, when on, runs inside each stream).
  bool multiplex = false;
};

class PluginServer {
 public:
  static Result<std::unique_ptr<PluginServer>> Start(PluginServerOptions opts);
  ~PluginServer();

  // Blocks until the host has called Shutdown (or RequestShutdown was called).
  void WaitForShutdownRequest();
  void RequestShutdown();
  // Stops at once: in-flight calls are cut, not drained. Afterwards the
  // socket file is gone.
  void Stop();

  BrokerServer& broker() { return broker_; }
  // Where the statuses of the health service are set; null without the
  // platform services.
  grpc::HealthCheckServiceInterface* health() const { return server_ ? server_->GetHealthCheckService() : nullptr; }
  // Full names of every service on the server.
  const std::vector<std::string>& service_names() const { return service_names_; }

 private:
  PluginServer() = default;

  PluginServerOptions opts_;
  BrokerServer broker_;
  std::unique_ptr<ControllerServer> controller_;
  std::unique_ptr<HealthServer> health_;
  std::unique_ptr<StdioServer> stdio_server_;
  std::unique_ptr<ReflectionV1Server> reflection_;
  std::vector<std::string> service_names_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<mux::Listener> mux_;
  std::string private_dir_;  // holds the gRPC server's own socket when multiplexing

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_requested_ = false;
  bool stopped_ = false;
};

}  // namespace kv::sdk::grpcplugin
