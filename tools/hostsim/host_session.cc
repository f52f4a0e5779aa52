/*
 * Connects to a launched plugin over gRPC and makes the protocol calls on that connection. Connect
 * settles credentials and target, starts the multiplexer bridge if wanted, and hands out a session
 * only once the channel is really connected. Each call then builds a fresh context from the
 * session's timeout and metadata, sends the shared plugin context, and turns a failed status into
 * an error through CallError. The stdio relay runs beside them on its own thread over the same
 * channel until the destructor cancels it.
 */
#include "hostsim/host_session.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "sdk/backend/convert.h"
#include "sdk/grpcplugin/server_metrics.h"

namespace hostsim {

namespace gp = kv::sdk::grpcplugin;

namespace {

// The error source that the plugin attached to a failed call as a
// google.rpc.ErrorInfo detail, or "".
std::string errorSourceDetail(const grpc::Status& status) {
  // The details are a serialized google.rpc.Status, which can carry several typed messages.
  // Details that do not parse, or hold no ErrorInfo with this key, simply give no source.
  if (status.error_details().empty()) return {};
  google::rpc::Status decoded;
  if (!decoded.ParseFromString(status.error_details())) return {};
  for (const auto& any : decoded.details()) {
    google::rpc::ErrorInfo info;
    if (!any.UnpackTo(&info)) continue;
    auto it = info.metadata().find("errorSource");
    if (it != info.metadata().end()) return it->second;
  }
  return {};
}

}  // namespace

kv::Error HostSession::CallError(std::string_view method, const grpc::Status& status) {
  std::string message = std::string(method) + ": rpc error: code = " +
                        std::string(gp::GRPCCodeName(status.error_code())) + " desc = " + status.error_message();
  if (const std::string source = errorSourceDetail(status); !source.empty()) {
    message += " (errorSource: " + source + ")";
  }
  // The numeric code travels with the error, so callers can tell failures apart without reading
  // the message.
  return kv::Error::WithFacts(std::move(message), kv::ErrorFacts{.grpc_code = static_cast<int>(status.error_code())});
}

kv::Result<std::unique_ptr<HostSession>> HostSession::Connect(const Handshake& handshake,
                                                              const gp::CertificateAndKey* client_cert,
                                                              std::chrono::milliseconds connect_timeout,
                                                              bool multiplex) {
  std::unique_ptr<HostSession> s(new HostSession());
  // -1 lifts gRPC's default 4 MB limit on received messages, which a large query answer could
  // exceed.
  s->channel_args_.SetMaxReceiveMessageSize(-1);
  if (client_cert) {
    grpc::SslCredentialsOptions tls;
    // The certificate from the handshake line is the only root, so the connection succeeds only
    // with a server whose certificate verifies against it.
    tls.pem_root_certs = gp::DERToPEMCertificate(handshake.server_cert_der);
    tls.pem_private_key = client_cert->key_pem;
    tls.pem_cert_chain = client_cert->cert_pem;
    s->credentials_ = grpc::SslCredentials(tls);
    // The target is a socket path or address that the certificate does not name, so verification
    // uses the fixed name instead.
    s->channel_args_.SetSslTargetNameOverride(std::string(gp::kTLSServerName));
  } else {
    s->credentials_ = grpc::InsecureChannelCredentials();
  }
  // The bridge has to be listening before the channel is created, because its local socket is the
  // channel's target.
  if (multiplex) {
    auto bridge = MuxBridge::Start(handshake.address);
    if (!bridge) return kv::Fail(bridge.error());
    s->mux_ = std::move(*bridge);
    s->target_ = s->mux_->Target();
  } else if (handshake.network == "tcp") {
    // A TCP address without a host (":port") means this machine.
    s->target_ = handshake.address.starts_with(':') ? "localhost" + handshake.address : handshake.address;
  } else {
    s->target_ = "unix:" + handshake.address;
  }
  s->channel_ = grpc::CreateCustomChannel(s->target_, s->credentials_, s->channel_args_);
  // Creating a channel does not connect it. Waiting here reports an unreachable plugin at once
  // instead of in the first call.
  if (!s->channel_->WaitForConnected(std::chrono::system_clock::now() + connect_timeout)) {
    return kv::Fail("cannot connect to the plugin at " + handshake.address);
  }
  return s;
}

// The arguments are copied, so the local subchannel pool applies to the new channel alone and
// gives it its own connection. In a multiplexed session that connection goes through the bridge,
// so it is only usable while the session lives.
std::shared_ptr<grpc::Channel> HostSession::NewChannel() const {
  grpc::ChannelArguments args = channel_args_;
  // Channels share connections unless told otherwise.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target_, credentials_, args);
}

// The deadline is a point in time that starts running here, and gRPC allows a context to serve one
// call only, so make one right before each call.
std::unique_ptr<grpc::ClientContext> HostSession::NewCallContext() const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + call_timeout);
  for (const auto& [k, v] : metadata) ctx->AddMetadata(k, v);
  return ctx;
}

// Call this at most once per session, as assigning to a thread that is still joinable ends the
// program. `sink` runs on the relay thread, so it must tolerate that, and whatever it refers to
// must outlive the session.
void HostSession::StartStdioRelay(std::function<void(int channel, const std::string& data)> sink) {
  // Made without NewCallContext because the stream lasts as long as the session, and a call
  // deadline would cut it off.
  stdio_context_ = std::make_unique<grpc::ClientContext>();
  stdio_thread_ = std::thread([this, sink = std::move(sink)] {
    auto stub = plugin::GRPCStdio::NewStub(channel_);
    google::protobuf::Empty req;
    auto reader = stub->StreamStdio(stdio_context_.get(), req);
    plugin::StdioData data;
    while (reader->Read(&data)) sink(static_cast<int>(data.channel()), data.data());
    reader->Finish();
  });
}

kv::Result<kv::sdk::backend::CheckHealthResult> HostSession::CheckHealth() {
  auto stub = pluginv2::Diagnostics::NewStub(channel_);
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = plugin_context;
  // A copy per header into the request's map; the session's set is left as it is for the next
  // call.
  for (const auto& [k, v] : headers) (*req.mutable_headers())[k] = v;
  pluginv2::CheckHealthResponse resp;
  auto ctx = NewCallContext();
  const grpc::Status st = stub->CheckHealth(ctx.get(), req, &resp);
  if (!st.ok()) return kv::Fail(CallError("CheckHealth", st));
  return kv::sdk::backend::ConvertFromProtobuf(resp);
}

// Returns the metrics payload as the plugin sent it, without parsing.
kv::Result<std::string> HostSession::CollectMetrics() {
  auto stub = pluginv2::Diagnostics::NewStub(channel_);
  pluginv2::CollectMetricsRequest req;
  *req.mutable_plugincontext() = plugin_context;
  pluginv2::CollectMetricsResponse resp;
  auto ctx = NewCallContext();
  const grpc::Status st = stub->CollectMetrics(ctx.get(), req, &resp);
  if (!st.ok()) return kv::Fail(CallError("CollectMetrics", st));
  return resp.metrics().prometheus();
}

kv::Result<pluginv2::QueryDataResponse> HostSession::QueryData(pluginv2::QueryDataRequest req) {
  auto stub = pluginv2::Data::NewStub(channel_);
  if (!req.has_plugincontext()) *req.mutable_plugincontext() = plugin_context;
  // Unlike the plugin context, a session header replaces one of the same name already in `req`.
  for (const auto& [k, v] : headers) (*req.mutable_headers())[k] = v;
  pluginv2::QueryDataResponse resp;
  auto ctx = NewCallContext();
  const grpc::Status st = stub->QueryData(ctx.get(), req, &resp);
  if (!st.ok()) return kv::Fail(CallError("QueryData", st));
  return resp;
}

kv::Result<std::vector<pluginv2::CallResourceResponse>> HostSession::CallResource(pluginv2::CallResourceRequest req) {
  auto stub = pluginv2::Resource::NewStub(channel_);
  if (!req.has_plugincontext()) *req.mutable_plugincontext() = plugin_context;
  auto ctx = NewCallContext();
  auto reader = stub->CallResource(ctx.get(), req);
  std::vector<pluginv2::CallResourceResponse> out;
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) out.push_back(msg);
  // Read returning false only means that the stream ended; Finish tells whether it ended well.
  // After a failure the messages received so far are dropped.
  const grpc::Status st = reader->Finish();
  if (!st.ok()) return kv::Fail(CallError("CallResource", st));
  return out;
}

// UNAVAILABLE and CANCELLED count as success, since a plugin that stops can break the connection
// before it answers. Other codes, such as an expired deadline, are errors.
kv::Status HostSession::Shutdown() {
  auto stub = plugin::GRPCController::NewStub(channel_);
  plugin::Empty req, resp;
  auto ctx = NewCallContext();
  const grpc::Status st = stub->Shutdown(ctx.get(), req, &resp);
  // The plugin stops at once, so the answer may not make it back.
  if (!st.ok() && st.error_code() != grpc::StatusCode::UNAVAILABLE &&
      st.error_code() != grpc::StatusCode::CANCELLED) {
    return kv::Fail(CallError("Shutdown", st));
  }
  return {};
}

HostSession::~HostSession() {
  // Cancelling first makes the blocked Read return; joining first could wait for as long as the
  // plugin keeps the stream open. The members go after this, the bridge last, so the channel is
  // released before the bridge it connects through.
  if (stdio_context_) stdio_context_->TryCancel();
  if (stdio_thread_.joinable()) stdio_thread_.join();
}

}  // namespace hostsim
