/*
 * Runs one host session from launch to shutdown and returns 0 for success or 1 after the first
 * failure. Inputs are prepared first; then the plugin is launched, its handshake line is parsed,
 * the session is connected and filled in, and the commands run in order. Lines from the plugin's
 * relay threads and from this thread share one LineWriter, whose mutex keeps them whole. On an
 * early return the local objects go in reverse order, so the session ends before the process is
 * killed.
 */
#include "hostsim/run.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <mutex>
#include <ostream>
#include <sstream>

#include "hostsim/handshake_line.h"
#include "hostsim/host_session.h"
#include "hostsim/plugin_process.h"
#include "hostsim/query_commands.h"
#include "sdk/grpcplugin/handshake.h"
#include "sdk/grpcplugin/self_signed_cert.h"

namespace hostsim {

namespace {

// Output lines come from several threads.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void Line(const std::string& prefix, const std::string& text) {
    std::lock_guard lock(mu_);
    out_ << prefix << text << "\n";
    // Flushing under the lock makes each line appear at once, in the order the threads took the
    // lock.
    out_.flush();
  }
  std::ostream& stream() { return out_; }
  std::mutex& mutex() { return mu_; }

 private:
  std::ostream& out_;
  std::mutex mu_;
};

// Returns the exit code, so callers can report and leave in one statement.
int fail(std::ostream& err, const std::string& what) {
  err << "hostsim: error: " << what << "\n";
  return 1;
}

}  // namespace

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  // Declared before the process and the session because their callbacks keep a reference to it; it
  // is therefore destroyed after them.
  LineWriter writer(out);

  // Read before the launch so that a bad file stops nothing half-started.
  std::optional<pluginv2::DataSourceInstanceSettings> datasource;
  if (!options.datasource_path.empty()) {
    datasource.emplace();
    if (auto st = ReadDatasourceFile(options.datasource_path, options.secret_env, &*datasource); !st) {
      return fail(err, st.error().Message());
    }
  }

  std::optional<kv::sdk::grpcplugin::CertificateAndKey> client_cert;
  if (options.mtls) {
    auto cert = kv::sdk::grpcplugin::GenerateSelfSignedCert();
    if (!cert) return fail(err, "making the host certificate: " + cert.error().Message());
    client_cert = std::move(*cert);
  }

  LaunchOptions launch;
  launch.plugin_path = options.plugin_path;
  launch.protocol_versions = options.versions;
  launch.socket_dir = options.socket_dir;
  launch.env = options.env;
  // Only the certificate goes into the plugin's environment; the key stays here for Connect.
  if (client_cert) launch.client_cert_pem = client_cert->cert_pem;
  // Without this callback the log lines are not printed, but PluginProcess still stores them for
  // StderrLines and WaitForStderr.
  if (options.show_logs) {
    launch.on_stderr_line = [&writer](const std::string& line) { writer.Line("[plugin log] ", line); };
  }
  launch.on_stdout_line = [&writer](const std::string& line) { writer.Line("[plugin stdout] ", line); };

  auto process = PluginProcess::Launch(std::move(launch));
  if (!process) return fail(err, "launching the plugin: " + process.error().Message());
  auto line = (*process)->ReadHandshakeLine();
  if (!line) return fail(err, line.error().Message());
  writer.Line("handshake: ", *line);

  HandshakeExpectations expect;
  expect.offered_versions = options.versions;
  expect.mtls = options.mtls;
  auto multiplex = options.env.find("PLUGIN_MULTIPLEX_GRPC");
  // Any non-empty value counts as a request, even one that ParseBool does not accept; such a value
  // leaves use_mux false below.
  expect.multiplex_requested = multiplex != options.env.end() && !multiplex->second.empty();
  auto handshake = ParseHandshake(*line, expect);
  if (!handshake) return fail(err, handshake.error().Message());

  // The plugin multiplexes when the host's request parses as true; field 7
  // alone only says the request was seen.
  const bool use_mux = handshake->multiplex && multiplex != options.env.end() &&
                       kv::sdk::grpcplugin::ParseBool(multiplex->second).value_or(false);
  auto session = HostSession::Connect(*handshake, client_cert ? &*client_cert : nullptr,
                                      std::chrono::milliseconds(5000), use_mux);
  if (!session) return fail(err, session.error().Message());
  (*session)->call_timeout = std::chrono::seconds(options.timeout_seconds);
  (*session)->plugin_context.set_orgid(options.org_id);
  (*session)->plugin_context.set_pluginid(KV_PLUGIN_ID);
  for (const auto& [k, v] : options.config) (*(*session)->plugin_context.mutable_korvaneconfig())[k] = v;
  if (datasource) *(*session)->plugin_context.mutable_datasourceinstancesettings() = *datasource;
  (*session)->headers = options.headers;
  (*session)->frames_dir = options.frames_dir;
  (*session)->StartStdioRelay([&writer](int channel, const std::string& data) {
    // Trailing newlines are trimmed on a copy because Line adds its own; otherwise "text\n" would
    // be followed by a blank line.
    std::string text = data;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    writer.Line(channel == 2 ? "[plugin stderr] " : "[plugin stdout] ", text);
  });

  for (const auto& inv : options.invocations) {
    std::string output;
    {
      // Each command writes into its own buffer, printed under the writer's lock, so plugin log
      // lines cannot land in the middle of a table.
      std::ostringstream buf;
      CommandContext ctx{**session, **process, buf, inv.args};
      auto st = inv.command->run(ctx);
      output = buf.str();
      // What a failed command wrote before its error is still shown. The failure then ends the
      // run, and later commands are skipped.
      if (!output.empty()) {
        std::lock_guard lock(writer.mutex());
        out << output;
        out.flush();
      }
      if (!st) return fail(err, inv.command->name + ": " + st.error().Message());
    }
  }

  // The count has to be read now, because the session that owns it is destroyed in either branch
  // below.
  if (auto* bridge = (*session)->mux()) {
    writer.Line("", "multiplexed: " + std::to_string(bridge->session().Stats().streams_opened) +
                        " stream(s) over one connection");
  }
  if (handshake->network == "tcp") {
    // A stand-in for a standalone server: the server is the developer's to
    // stop; the stand-in only waits to be ended.
    session->reset();
    (*process)->Kill();
    writer.Line("", "stand-in for the standalone server ended");
    return 0;
  }
  if (auto st = (*session)->Shutdown(); !st) return fail(err, st.error().Message());
  session->reset();
  // The session is gone by now, so the host's side is closed while the plugin gets its five
  // seconds to exit.
  auto status = (*process)->Wait(std::chrono::seconds(5));
  if (!status) return fail(err, "the plugin did not exit within 5s of Shutdown");
  // Death by a signal counts as a failure too, not just a non-zero exit code.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return fail(err, "the plugin ended with " + DescribeWaitStatus(*status));
  }
  struct stat st {};
  // A successful lstat means the socket was left behind. This must run before the process object
  // is destroyed, since its destructor removes a temporary socket directory with everything in it.
  if (::lstat(handshake->address.c_str(), &st) == 0) {
    return fail(err, "the socket " + handshake->address + " still exists after shutdown");
  }
  writer.Line("", "plugin shut down cleanly");
  return 0;
}

}  // namespace hostsim
