#include "sdk/grpcplugin/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <grpcpp/security/server_credentials.h>

#include "base/json_writer.h"
#include "sdk/crypto/crypto.h"
#include "sdk/grpcplugin/handshake.h"
#include "sdk/grpcplugin/plugin_server.h"
#include "sdk/grpcplugin/self_signed_cert.h"
#include "sdk/grpcplugin/signal_catcher.h"
#include "sdk/grpcplugin/unix_socket.h"
#include "sdk/log/logger.h"

namespace kv::sdk::grpcplugin {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// SIGINT is caught and only counted: the host stops the plugin through the
// controller, and an interrupt meant for the host's terminal must not kill it.
// It stays ignored while the server stops.
class InterruptLogger {
 public:
  InterruptLogger()
      : catcher_({SIGINT},
                 [this](int) {
                   ++count_;
                   log::Default().Debug("plugin received interrupt signal, ignoring", {"count", count_});
                 },
                 SignalCatcher::After::kIgnore) {}

 private:
  long count_ = 0;
  SignalCatcher catcher_;
};

std::string pluginNames(const PluginSet& set) {
  std::string json = "[";
  for (const auto& [name, entry] : set) {
    if (json.size() > 1) json.push_back(',');
    base::AppendJSONString(json, name);
  }
  json.push_back(']');
  return json;
}

// Automatic mutual TLS: the host's certificate is the only trusted client;
// the server presents a fresh self-signed certificate.
std::shared_ptr<grpc::ServerCredentials> autoMTLS(const std::string& client_cert, std::string* server_cert_b64) {
  log::Default().Debug("configuring server automatic mTLS");
  std::string trusted = ParsablePEMCertificates(client_cert);
  if (trusted.empty()) {
    log::Default().Error("client cert provided but failed to parse", {"cert", client_cert});
  }
  auto cert = GenerateSelfSignedCert(kTLSServerName);
  if (!cert) {
    log::Default().Error("failed to generate server certificate", {"error", cert.error()});
    exitProcess(1);
  }
  // With nothing to trust the plugin still serves, but no client gets in:
  // its own fresh certificate, whose key never leaves the process, stands in
  // for the empty pool that gRPC does not accept.
  if (trusted.empty()) trusted = cert->cert_pem;
  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = trusted;
  options.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
  *server_cert_b64 = crypto::Base64Encode(cert->cert_der);
  return grpc::SslServerCredentials(options);
}

void serveWithHandshake(const PluginSet& set, const GRPCSettings& settings) {
  const log::Logger& logger = log::Default();

  // 1. Only the host may start the plugin.
  const char* cookie = std::getenv(std::string(kMagicCookieKey).c_str());
  if (auto refusal = CheckMagicCookie(kMagicCookieKey, kMagicCookieValue, cookie)) {
    writeAll(2, *refusal);
    exitProcess(1);
  }

  // 2. Protocol version.
  std::vector<std::string> notes;
  const int version = NegotiateProtocolVersion(env("PLUGIN_PROTOCOL_VERSIONS"), {kProtocolVersion}, &notes);
  for (const auto& note : notes) writeAll(2, note + "\n");

  // 3. Listener path.
  auto socket_path = NewUnixSocketPath(env("PLUGIN_UNIX_SOCKET_DIR"));
  if (!socket_path) {
    logger.Error("plugin init error", {"error", socket_path.error()});
    exitProcess(1);
  }

  // 4. Mutual TLS.
  HandshakeLine line;
  line.app_version = version;
  line.address = *socket_path;
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (const std::string client_cert = env("PLUGIN_CLIENT_CERT"); !client_cert.empty()) {
    credentials = autoMTLS(client_cert, &line.server_cert);
  }

  // 5. Standard streams into pipes; the handshake line still goes to the
  // original standard output.
  auto stdio = std::make_shared<StdioQueue>();
  auto redirect = StdioRedirect::Start(stdio);
  if (!redirect) {
    writeAll(2, "Error preparing plugin: " + redirect.error().Message() + "\n");
    exitProcess(1);
  }
  const int handshake_fd = (*redirect)->original_stdout();

  // 6. Multiplexing: any request shows in the line, but only a true one
  // switches it on (below, in the server).
  const std::string multiplex = env("PLUGIN_MULTIPLEX_GRPC");
  line.multiplex_field = !multiplex.empty();

  // 7. The server.
  PluginServerOptions server_opts;
  server_opts.address = "unix:" + *socket_path;
  server_opts.credentials = credentials;
  server_opts.GRPCSettings = settings;
  server_opts.plugins = set;
  server_opts.stdio = stdio;
  server_opts.socket_path = *socket_path;
  server_opts.multiplex = ParseBool(multiplex).value_or(false);
  auto server = PluginServer::Start(std::move(server_opts));
  if (!server) {
    if (server.error().Kind() == &kListenerFailure) {
      logger.Error("plugin init error", {"error", server.error()});
    } else {
      logger.Error("protocol init", {"error", server.error()});
    }
    exitProcess(1);
  }
  if (const std::string group = env("PLUGIN_UNIX_SOCKET_GROUP"); !group.empty()) {
    if (auto st = ApplySocketGroup(*socket_path, group); !st) {
      logger.Error("plugin init error", {"error", st.error()});
      (*server)->Stop();
      exitProcess(1);
    }
  }

  // 9. Interrupts are ignored from before the host learns of the plugin.
  InterruptLogger interrupts;

  // 8. Tell the host where to connect.
  logger.Debug("plugin address", {"network", line.network, "address", line.address});
  writeAll(handshake_fd, FormatHandshakeLine(line));
  ::fsync(handshake_fd);

  // 10. Serve until the host shuts the plugin down.
  (*server)->WaitForShutdownRequest();
  (*server)->Stop();
  (*redirect)->Restore();
}

}  // namespace

kv::Status Serve(const ServeOpts& opts) {
  // Log lines keep going to the original standard error once the standard
  // streams point at the stdio pipes.
  const int log_fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (log_fd >= 0) log::SetProcessSinkFd(log_fd);

  auto set = NewPluginSet(opts);
  if (!set) return Fail(set.error());
  log::Default().Debug("Serving plugin", {"plugins", log::Value::RawJSON(pluginNames(*set))});
  serveWithHandshake(*set, opts.GRPCSettings);
  log::Default().Debug("Plugin server exited");
  return {};
}

}  // namespace kv::sdk::grpcplugin
