#include "sdk/grpcplugin/plugin_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "base/format.h"
#include "sdk/grpcplugin/server_metrics.h"
#include "sdk/grpcplugin/server_tracing.h"
#include "sdk/log/logger.h"

namespace kv::sdk::grpcplugin {

const ErrorKind kListenerFailure{"listener failure"};
const ErrorKind kRegistrationFailure{"registration failure"};

namespace {

// Polling threads kept for synchronous calls: one waits for the next call
// (a thread is added the moment it takes one and none is left waiting); up
// to kMaxPollers stay after a burst of concurrent calls. Every waiting
// thread takes its turn as the one that polls the socket, and each turn
// passes by a wake-up, so a second idle poller costs about one system call
// per query and buys nothing.
constexpr int kMinPollers = 1;
constexpr int kMaxPollers = 256;

void enablePlatformServices() {
  static const bool once = [] {
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    return true;
  }();
  (void)once;
}

// Holds gRPC's library open for the life of the process. When the last
// server goes, gRPC's global teardown joins its executor threads, and one
// of them may be parked in a poll with a ten-second time-out that nothing
// wakes (seen after batch queries): the plugin would outlive the host's
// shutdown by that long. The process ends right after its server, so the
// teardown buys nothing.
void holdGRPCForProcessLife() {
  static const bool once = [] {
    // Debian builds Abseil with its debug checks, so every mutex gRPC takes
    // also updates a global lock-order graph (under a global lock of its own)
    // to catch deadlocks: a cost on each call, shared by all threads. gRPC's
    // own tests are where that check belongs.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    grpc_init();
    return true;
  }();
  (void)once;
}

}  // namespace

Result<std::unique_ptr<PluginServer>> PluginServer::Start(PluginServerOptions opts) {
  holdGRPCForProcessLife();
  if (opts.platform_services) enablePlatformServices();
  std::unique_ptr<PluginServer> s(new PluginServer());
  s->opts_ = std::move(opts);
  if (!s->opts_.stdio) s->opts_.stdio = std::make_shared<StdioQueue>();

  for (const auto& [name, entry] : s->opts_.plugins) {
    if (!entry.service || entry.full_name.empty()) {
      return Fail(Error::New(base::Quote(name) + " is not a GRPC-compatible plugin").WithKind(kRegistrationFailure));
    }
  }

  grpc::ServerBuilder builder;
  // Synchronous calls run on the server's polling threads. With gRPC's
  // default limits (one to two pollers) nearly every concurrent call starts a
  // thread and ends it when the call is done, so under load the process
  // spends its time creating threads. Idle pollers above the minimum still
  // end after the completion queue's time-out: the pool shrinks when the
  // calls stop.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, kMinPollers);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxPollers);
  if (s->opts_.GRPCSettings.MaxSendMsgSize >= 1) builder.SetMaxSendMessageSize(s->opts_.GRPCSettings.MaxSendMsgSize);
  builder.SetMaxReceiveMessageSize(s->opts_.GRPCSettings.MaxReceiveMsgSize >= 1 ? s->opts_.GRPCSettings.MaxReceiveMsgSize
                                                                                : kDefaultMaxReceiveMsgSize);
  PluginServer* self = s.get();
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(NewServerTracingInterceptorFactory());
  interceptors.push_back(ServerMetrics(metrics::Registry::Default()).NewInterceptorFactory());
  if (s->opts_.platform_services) {
    s->controller_ = std::make_unique<ControllerServer>([self] { self->RequestShutdown(); });
    interceptors.push_back(s->controller_->NewInterceptorFactory());
    // Statuses are set through Server::GetHealthCheckService; the server
    // then registers no health service of its own.
    s->health_ = std::make_unique<HealthServer>();
    builder.SetOption(std::make_unique<grpc::HealthCheckServiceServerBuilderOption>(s->health_->NewStatusInterface()));
  }
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  std::string listen_address = s->opts_.address;
  if (s->opts_.multiplex) {
    // Private to this process: only the multiplexer connects there.
    std::string tmpl = (std::filesystem::path(s->opts_.socket_path).parent_path() / "plugin-mux-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      return Fail(Error::New("create " + tmpl + ": " + std::strerror(errno)).WithKind(kListenerFailure));
    }
    s->private_dir_ = tmpl;
    listen_address = "unix:" + s->private_dir_ + "/grpc.sock";
  }
  builder.AddListeningPort(listen_address,
                           s->opts_.credentials ? s->opts_.credentials : grpc::InsecureServerCredentials());

  if (s->opts_.platform_services) {
    s->stdio_server_ = std::make_unique<StdioServer>(s->opts_.stdio);
    s->service_names_ = {"grpc.health.v1.Health",
                         "grpc.reflection.v1.ServerReflection",
                         "grpc.reflection.v1alpha.ServerReflection",
                         plugin::GRPCBroker::service_full_name(),
                         plugin::GRPCController::service_full_name(),
                         plugin::GRPCStdio::service_full_name()};
  }
  for (const auto& [name, entry] : s->opts_.plugins) {
    if (std::find(s->service_names_.begin(), s->service_names_.end(), entry.full_name) != s->service_names_.end()) {
      return Fail(Error::New("error registering " + base::Quote(name) + ": service " + entry.full_name +
                             " is already registered")
                      .WithKind(kRegistrationFailure));
    }
    s->service_names_.push_back(entry.full_name);
  }
  std::sort(s->service_names_.begin(), s->service_names_.end());
  if (s->opts_.platform_services) {
    s->reflection_ = std::make_unique<ReflectionV1Server>(s->service_names_);
    builder.RegisterService(s->health_.get());
    builder.RegisterService(s->reflection_.get());
    builder.RegisterService(&s->broker_);
    builder.RegisterService(s->controller_.get());
    builder.RegisterService(s->stdio_server_.get());
  }
  for (const auto& [name, entry] : s->opts_.plugins) builder.RegisterService(entry.service.get());

  s->server_ = builder.BuildAndStart();
  if (!s->server_) {
    return Fail(Error::New("failed to listen on " + listen_address).WithKind(kListenerFailure));
  }
  if (s->opts_.multiplex) {
    mux::SessionOptions mux_opts;
    mux_opts.on_failure = [](const Error& err) {
      log::Default().Error("multiplexed connection failed", {"error", err});
    };
    auto mux = mux::Listener::Start(s->opts_.socket_path, s->private_dir_ + "/grpc.sock", std::move(mux_opts));
    if (!mux) return Fail(mux.error().WithKind(kListenerFailure));
    s->mux_ = std::move(*mux);
  }
  if (auto* health = s->server_->GetHealthCheckService()) health->SetServingStatus("plugin", true);
  return s;
}

void PluginServer::RequestShutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_requested_ = true;
  }
  cv_.notify_all();
}

void PluginServer::WaitForShutdownRequest() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return shutdown_requested_; });
}

void PluginServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    shutdown_requested_ = true;
  }
  cv_.notify_all();
  opts_.stdio->Close();
  broker_.Close();
  if (health_) health_->Shutdown();
  if (mux_) mux_->Close();
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }
  if (!private_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(private_dir_, ec);
  }
  // The listener normally removes its file; make sure nothing is left behind.
  if (!opts_.socket_path.empty()) (void)::unlink(opts_.socket_path.c_str());
}

PluginServer::~PluginServer() { Stop(); }

}  // namespace kv::sdk::grpcplugin
