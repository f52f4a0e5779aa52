// The plugin executable as the host sees it: launch checks, the handshake
// line, the protocol services, interrupts, mutual TLS and shutdown.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "hostsim/handshake_line.h"
#include "hostsim/host_session.h"
#include "hostsim/plugin_process.h"
#include "pluginv2/backend.pb.h"
#include "checks.h"
#include "hostsim_run.h"
#include "raw_client.h"
#include "sdk/grpcplugin/handshake.h"
#include "sdk/grpcplugin/self_signed_cert.h"

namespace {

using hostsim::LaunchOptions;
using hostsim::PluginProcess;
namespace gp = kv::sdk::grpcplugin;

// The serving layer on its own, without the datasource behind it.
const std::string kPlugin = std::string(KV_BINARY_DIR) + "/kv_test_bare_plugin";

using e2e::HostsimRun;
using e2e::JoinLines;
using e2e::PathExists;

// hostsim with the bare plugin and `args`.
HostsimRun runHostsim(std::vector<std::string> args) {
  // These go in front of the caller's arguments, so a test can name another plugin:
  // HelpAndBadUsage passes a second --plugin and expects the error to name that path, which needs
  // the later option to win.
  args.insert(args.begin(), {"--plugin", kPlugin});
  return e2e::RunHostsim(args);
}

// Runs the plugin twice without the host's cookie, first with nothing in its place and then with
// korvane_plugin_type set to "app". Both times it must print no handshake line, exit with code 1
// and explain itself on stderr.
TEST(Launch, StartedByHandIsRefused) {
  for (bool set_wrong_value : {false, true}) {
    LaunchOptions opts;
    opts.plugin_path = kPlugin;
    opts.set_cookie = false;
    if (set_wrong_value) opts.env["korvane_plugin_type"] = "app";
    auto p = PluginProcess::Launch(opts);
    ASSERT_TRUE(p) << p.error().Message();
    auto line = (*p)->ReadHandshakeLine();
    ASSERT_FALSE(line) << "no handshake line may be printed, got " << *line;
    auto status = (*p)->Wait(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << hostsim::DescribeWaitStatus(*status);
    // The exit status can arrive before the last stderr text has been read. Waiting for one phrase
    // comes first because the check below searches the lines collected so far without waiting.
    ASSERT_TRUE((*p)->WaitForStderr("load any plugins automatically", std::chrono::seconds(2)));
    EXPECT_NE(JoinLines((*p)->StderrLines()).find(gp::kNotForDirectUseText), std::string::npos)
        << JoinLines((*p)->StderrLines());
  }
}

// Whole sessions under hostsim: each row is a command line and what its
// output must hold.
TEST(Hostsim, Sessions) {
  // Rows match raw text of the handshake line, whose fields are split by "|". Without TLS a
  // multiplexed line ends in "|grpc||true": field 5 is grpc, field 6, the server certificate, is
  // empty, and field 7 is true. With mutual TLS field 6 is filled, so "|grpc||" must be absent.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"health and metrics with no handlers",
       {"check-health", "collect-metrics"},
       {"handshake: 1|2|unix|", "CheckHealth: status=OK\n", R"("plugins":["diagnostics"])",
        R"(grpc_server_handled_total{)", R"(grpc_method="CheckHealth")", R"(grpc_service="pluginv2.Diagnostics")",
        R"(grpc_code="OK")", "grpc_server_handling_seconds_bucket{", R"("@message":"plugin address")",
        "plugin shut down cleanly"},
       {"|true"}},
      {"an unparseable version is noted and 2 is still chosen",
       {"--versions", "1,x", "check-health"},
       {R"([plugin log] server sent invalid plugin version "x")", "handshake: 1|2|unix|", "CheckHealth: status=OK"},
       {}},
      {"multiplex text that is not a boolean still adds field 7",
       {"--multiplex", "yes", "check-health"},
       {"|grpc||true\n", "CheckHealth: status=OK", "plugin shut down cleanly"},
       {"stream(s) over one connection"}},
      {"multiplex true is served multiplexed",
       {"--multiplex", "true", "check-health", "collect-metrics"},
       {"|grpc||true\n", "CheckHealth: status=OK", "multiplexed: ", " stream(s) over one connection",
        "plugin shut down cleanly"},
       {}},
      {"multiplexing with mutual TLS inside the streams",
       {"--mtls", "--multiplex", "1", "check-health"},
       {"|true\n", "CheckHealth: status=OK", " stream(s) over one connection", "plugin shut down cleanly"},
       {"|grpc||"}},
      {"an interrupt is logged and ignored",
       {"check-health", "interrupt", "interrupt", "check-health"},
       {R"("@message":"plugin received interrupt signal, ignoring")", R"("count":2)", "plugin shut down cleanly"},
       {}},
      {"mutual TLS",
       {"--mtls", "check-health"},
       {"CheckHealth: status=OK", R"("@message":"configuring server automatic mTLS")", "plugin shut down cleanly"},
       {"|grpc||"}},
  };
  for (const auto& c : cases) {
    // Each row gets a hostsim run of its own, and the checks are EXPECT, so one failing row does
    // not hide the rows after it.
    const HostsimRun out = runHostsim(c.args);
    EXPECT_EQ(out.exit_code, 0) << c.name << "\n" << out.output;
    // Every search starts at the beginning of the output, so the order of the `want` texts, or how
    // often they occur, is not checked.
    for (const auto& w : c.want) EXPECT_NE(out.output.find(w), std::string::npos) << c.name << ": missing " << w << "\n" << out.output;
    for (const auto& a : c.absent) EXPECT_EQ(out.output.find(a), std::string::npos) << c.name << ": unexpected " << a;
  }
}

// Help must succeed, while an unknown command and a plugin path that cannot be run must both give
// a nonzero exit code and a message quoting the offending word or path.
TEST(Hostsim, HelpAndBadUsage) {
  const HostsimRun help = runHostsim({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* w : {"check-health", "collect-metrics", "--mtls", "--versions"}) {
    EXPECT_NE(help.output.find(w), std::string::npos) << w;
  }
  const HostsimRun bad = runHostsim({"no-such-command"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.output.find(R"(unknown command "no-such-command")"), std::string::npos) << bad.output;
  const HostsimRun missing = runHostsim({"--plugin", "/nonexistent/plugin", "check-health"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.output.find("cannot run plugin /nonexistent/plugin"), std::string::npos) << missing.output;
}

// A running plugin together with the parsed handshake it printed. It owns the process; a null
// `process` means that launch() failed, so tests check it before touching anything else.
struct Launched {
  std::unique_ptr<PluginProcess> process;
  hostsim::Handshake handshake;
};

// Starts the bare plugin and reads and parses its handshake line. Any non-empty `client_cert_pem`,
// even one that does not parse, makes the handshake be checked as mutual TLS. gtest's fatal
// assertions cannot be used in a function that returns a value, so each step pairs EXPECT with an
// early return of an empty Launched.
Launched launch(const std::string& client_cert_pem = "", bool multiplex = false) {
  LaunchOptions opts;
  opts.plugin_path = kPlugin;
  opts.client_cert_pem = client_cert_pem;
  if (multiplex) opts.env["PLUGIN_MULTIPLEX_GRPC"] = "true";
  auto p = PluginProcess::Launch(opts);
  EXPECT_TRUE(p);
  if (!p) return {};
  auto line = (*p)->ReadHandshakeLine();
  EXPECT_TRUE(line) << line.error().Message();
  if (!line) return {};
  hostsim::HandshakeExpectations expect;
  expect.mtls = !client_cert_pem.empty();
  expect.multiplex_requested = multiplex;
  auto hs = hostsim::ParseHandshake(*line, expect);
  EXPECT_TRUE(hs) << hs.error().Message();
  if (!hs) return {};
  return {std::move(*p), *hs};
}

// Call this only after Shutdown has been sent, for it waits up to 5 seconds for the process to
// end. The ASSERT leaves just this helper, not the calling test.
void expectCleanExit(Launched& l) {
  auto status = l.process->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "the plugin did not stop after Shutdown";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hostsim::DescribeWaitStatus(*status);
  EXPECT_FALSE(PathExists(l.handshake.address)) << "socket left behind";
  // With an error_code, is_empty does not throw but returns false on failure, so a socket
  // directory that cannot be read fails the check too.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(l.process->socket_dir(), ec)) << "files left in the socket directory";
}

// A client built only from gRPC's generic stub and hand-encoded messages.
TEST(Protocol, IndependentClient) {
  Launched l = launch();
  ASSERT_TRUE(l.process);
  auto channel = grpc::CreateChannel("unix:" + l.handshake.address, grpc::InsecureChannelCredentials());

  // CheckHealthResponse{status: OK}.
  auto health = e2e::RawUnary(channel, "/pluginv2.Diagnostics/CheckHealth", "");
  ASSERT_TRUE(health.status.ok()) << health.status.error_message();
  // The protobuf encoding by hand: 0x08 is field 1 with wire type varint (1 << 3 | 0), and 0x01 is
  // its value.
  EXPECT_EQ(health.body, std::string("\x08\x01", 2));

  // HealthCheckResponse{status: SERVING} for "plugin" and for the server as a whole.
  for (const std::string service : {"plugin", ""}) {
    // proto3 leaves a string at its default off the wire, so the query for the whole server is an
    // empty message.
    auto check = e2e::RawUnary(channel, "/grpc.health.v1.Health/Check", service.empty() ? "" : e2e::Field(1, service));
    ASSERT_TRUE(check.status.ok()) << service << ": " << check.status.error_message();
    EXPECT_EQ(check.body, std::string("\x08\x01", 2)) << service;
  }
  auto unknown = e2e::RawUnary(channel, "/grpc.health.v1.Health/Check", e2e::Field(1, "nope"));
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::NOT_FOUND);

  // Reflection, both versions: list_services (field 7).
  for (const char* method : {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                             "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"}) {
    // The field has to be sent even though it is empty, since its presence is what selects
    // list_services among the kinds of reflection request.
    auto listed = e2e::RawBidiOnce(channel, method, e2e::Field(7, ""));
    ASSERT_TRUE(listed.status.ok()) << method << ": " << listed.status.error_message();
    const auto names = e2e::ListedServices(listed.body);
    for (const char* want : {"pluginv2.Diagnostics", "plugin.GRPCController", "plugin.GRPCStdio", "plugin.GRPCBroker"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << method << " lacks " << want;
    }
    for (const char* absent : {"pluginv2.Data", "pluginv2.Resource", "pluginv2.Stream"}) {
      EXPECT_EQ(std::find(names.begin(), names.end(), absent), names.end()) << method << " lists " << absent;
    }
  }
  // v1 reflection also serves descriptors: the file defining the diagnostics service.
  auto file = e2e::RawBidiOnce(channel, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                               e2e::Field(4, "pluginv2.Diagnostics"));
  ASSERT_TRUE(file.status.ok());
  // The descriptor comes back as serialized bytes, but protobuf stores strings in them as plain
  // text, so the file name can be found without decoding.
  EXPECT_NE(file.body.find("pluginv2/backend.proto"), std::string::npos);

  // Services without a handler are not there at all.
  auto data = e2e::RawUnary(channel, "/pluginv2.Data/QueryData", "");
  EXPECT_EQ(data.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto shutdown = e2e::RawUnary(channel, "/plugin.GRPCController/Shutdown", "");
  // The plugin may close the connection before its answer to Shutdown gets through, so UNAVAILABLE
  // counts as success as well. Whether it really stopped is settled by expectCleanExit.
  EXPECT_TRUE(shutdown.status.ok() || shutdown.status.error_code() == grpc::StatusCode::UNAVAILABLE)
      << shutdown.status.error_message();
  expectCleanExit(l);
}

TEST(Protocol, InterruptDuringServingIsIgnored) {
  Launched l = launch();
  ASSERT_TRUE(l.process);
  auto session = hostsim::HostSession::Connect(l.handshake, nullptr);
  ASSERT_TRUE(session);
  l.process->Signal(SIGINT);
  // Waiting for the log line makes sure that the signal has been handled before the plugin is
  // tested for being alive; otherwise the checks below could pass too early.
  ASSERT_TRUE(l.process->WaitForStderr("plugin received interrupt signal, ignoring", std::chrono::seconds(5)));
  // Wait gives no status when the time runs out, which here means that the process is still
  // running.
  EXPECT_FALSE(l.process->Wait(std::chrono::milliseconds(50))) << "the interrupt ended the plugin";
  auto health = (*session)->CheckHealth();
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->Status, kv::sdk::backend::HealthStatus::kOk);
  ASSERT_TRUE((*session)->Shutdown());
  expectCleanExit(l);
}

// The plugin is launched with the host's certificate alone. Three other kinds of client must be
// turned away, and then the host itself must still be served.
TEST(Protocol, MutualTLSRefusesClientsWithoutTheHostCertificate) {
  auto host_cert = gp::GenerateSelfSignedCert();
  auto stranger = gp::GenerateSelfSignedCert();
  ASSERT_TRUE(host_cert && stranger);
  Launched l = launch(host_cert->cert_pem);
  ASSERT_TRUE(l.process);
  ASSERT_FALSE(l.handshake.server_cert_der.empty());

  // Makes one health call with the given credentials and returns its status. A unix socket path
  // holds no host name to compare with the certificate, so the expected name is set explicitly.
  auto tryChannel = [&](std::shared_ptr<grpc::ChannelCredentials> creds) {
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(std::string(gp::kTLSServerName));
    auto channel = grpc::CreateCustomChannel("unix:" + l.handshake.address, creds, args);
    return e2e::RawUnary(channel, "/pluginv2.Diagnostics/CheckHealth", "").status;
  };
  grpc::SslCredentialsOptions no_cert;
  // The client trusts the plugin's own certificate, taken from the handshake, so a failed call is
  // not down to the client rejecting the server. `wrong_cert` is copied from these options and
  // keeps that trust.
  no_cert.pem_root_certs = gp::DERToPEMCertificate(l.handshake.server_cert_der);
  EXPECT_FALSE(tryChannel(grpc::SslCredentials(no_cert)).ok()) << "a client without a certificate got in";
  grpc::SslCredentialsOptions wrong_cert = no_cert;
  wrong_cert.pem_cert_chain = stranger->cert_pem;
  wrong_cert.pem_private_key = stranger->key_pem;
  EXPECT_FALSE(tryChannel(grpc::SslCredentials(wrong_cert)).ok()) << "an unknown certificate got in";
  EXPECT_FALSE(tryChannel(grpc::InsecureChannelCredentials()).ok()) << "a plain-text client got in";

  // Connecting with the right certificate after the refusals shows that the plugin was up all
  // along and that turned-away clients did not disturb it.
  auto session = hostsim::HostSession::Connect(l.handshake, &*host_cert);
  ASSERT_TRUE(session) << session.error().Message();
  auto health = (*session)->CheckHealth();
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->Status, kv::sdk::backend::HealthStatus::kOk);
  ASSERT_TRUE((*session)->Shutdown());
  expectCleanExit(l);
}

// A host certificate that does not parse is logged; the plugin still comes
// up and serves, trusting no client at all.
TEST(Protocol, UnparsableHostCertificateIsLoggedAndServingGoesOn) {
  // A well-formed certificate with its matching key, so that a refusal below comes from the plugin
  // trusting nobody and not from a broken client.
  auto some_client = gp::GenerateSelfSignedCert();
  ASSERT_TRUE(some_client);
  // One text has no PEM markers at all; the other has correct markers around a body that is no
  // certificate.
  for (const std::string& bad : std::vector<std::string>{"not a certificate",
                                                        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    Launched l = launch(bad);
    ASSERT_TRUE(l.process) << bad;
    // TLS stays on in spite of the bad input: the handshake still carries a server certificate,
    // and launch() expected mutual TLS because the text was not empty.
    EXPECT_FALSE(l.handshake.server_cert_der.empty());
    EXPECT_TRUE(l.process->WaitForStderr("client cert provided but failed to parse", std::chrono::seconds(5)))
        << JoinLines(l.process->StderrLines());
    EXPECT_EQ(JoinLines(l.process->StderrLines()).find("plugin init error"), std::string::npos);

    grpc::SslCredentialsOptions creds;
    creds.pem_root_certs = gp::DERToPEMCertificate(l.handshake.server_cert_der);
    creds.pem_cert_chain = some_client->cert_pem;
    creds.pem_private_key = some_client->key_pem;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(std::string(gp::kTLSServerName));
    auto channel = grpc::CreateCustomChannel("unix:" + l.handshake.address, grpc::SslCredentials(creds), args);
    EXPECT_FALSE(e2e::RawUnary(channel, "/pluginv2.Diagnostics/CheckHealth", "").status.ok())
        << "a client got in although no certificate is trusted";
    EXPECT_FALSE(l.process->Wait(std::chrono::milliseconds(200))) << "the plugin stopped";
    EXPECT_TRUE(PathExists(l.handshake.address));
    // No client can get in to ask for Shutdown, so the process is killed, and the clean-exit
    // checks do not apply.
    l.process->Kill();
  }
}

TEST(Protocol, StdioStreamCarriesWhatThePluginWrites) {
  // The plugin's own writes go to the stream; grpc's own stderr output is one
  // such source, triggered here by a verbose trace setting.
  LaunchOptions opts;
  opts.plugin_path = kPlugin;
  opts.env["GRPC_VERBOSITY"] = "debug";
  opts.env["GRPC_TRACE"] = "api";
  auto p = PluginProcess::Launch(opts);
  ASSERT_TRUE(p);
  auto line = (*p)->ReadHandshakeLine();
  ASSERT_TRUE(line);
  auto hs = hostsim::ParseHandshake(*line, {});
  ASSERT_TRUE(hs);
  auto session = hostsim::HostSession::Connect(*hs, nullptr);
  ASSERT_TRUE(session);
  // Guards `relayed_stderr`, which the relay callback appends to while this test polls it.
  std::mutex mu;
  std::string relayed_stderr;
  (*session)->StartStdioRelay([&](int channel, const std::string& data) {
    std::lock_guard lock(mu);
    // Data is appended and searched as a whole, so a word split over two deliveries is still
    // found. Channel 2 is stderr; other channels are dropped.
    if (channel == 2) relayed_stderr += data;
  });
  // This call makes grpc write the trace lines that the loop below looks for.
  ASSERT_TRUE((*session)->CheckHealth());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      // The lock is held for the search only. Sleeping with it held would keep the callback from
      // adding the text being waited for.
      std::lock_guard lock(mu);
      if (relayed_stderr.find("grpc_call") != std::string::npos) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nothing of the plugin's stderr reached the stream";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What went to the stream did not also go to the host's log pipe.
  for (const auto& l : (*p)->StderrLines()) EXPECT_EQ(l.find("grpc_call_start_batch"), std::string::npos) << l;
  ASSERT_TRUE((*session)->Shutdown());
  // The callback refers to `mu` and `relayed_stderr`, which were declared after the session and
  // would be destroyed before it, so the session is ended here while both still exist.
  session->reset();
  auto status = (*p)->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(status);
}

// Several gRPC connections over the one socket connection, each a stream of
// the multiplexer, with calls on all of them at once; with mutual TLS the
// handshake runs inside each stream.
TEST(Multiplex, ConcurrentConnectionsShareOneSocketConnection) {
  for (bool mtls : {false, true}) {
    SCOPED_TRACE(mtls ? "mutual TLS" : "plain");
    std::optional<gp::CertificateAndKey> host_cert;
    if (mtls) host_cert = *gp::GenerateSelfSignedCert();
    Launched l = launch(mtls ? host_cert->cert_pem : "", true);
    ASSERT_TRUE(l.process);
    ASSERT_TRUE(l.handshake.multiplex);

    if (!mtls) {
      // The socket speaks the multiplexer, not bare gRPC.
      auto bare = grpc::CreateChannel("unix:" + l.handshake.address, grpc::InsecureChannelCredentials());
      // The client's HTTP/2 bytes are read as a multiplexer header and fail on its version. The
      // session opened next shows that such a connection does not stop the plugin.
      EXPECT_FALSE(e2e::RawUnary(bare, "/pluginv2.Diagnostics/CheckHealth", "").status.ok());
      EXPECT_TRUE(l.process->WaitForStderr("unsupported multiplexer version", std::chrono::seconds(5)))
          << JoinLines(l.process->StderrLines());
    }

    auto session = hostsim::HostSession::Connect(l.handshake, mtls ? &*host_cert : nullptr,
                                                 std::chrono::seconds(10), true);
    ASSERT_TRUE(session) << session.error().Message();
    constexpr int kChannels = 4;
    constexpr int kCalls = 5;
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < kChannels; ++i) {
      // NewChannel runs in the capture, thus on the test's own thread, one call after another;
      // only the calls on the finished channels run in parallel.
      callers.emplace_back([&, channel = (*session)->NewChannel()] {
        for (int c = 0; c < kCalls; ++c) {
          // A request bigger than a stream's window: it must be credited back on the way.
          pluginv2::CheckHealthRequest req;
          (*req.mutable_headers())["padding"] = std::string(700 * 1024, 'p');
          auto answer = e2e::RawUnary(channel, "/pluginv2.Diagnostics/CheckHealth", req.SerializeAsString());
          if (answer.status.ok() && answer.body == std::string("\x08\x01", 2)) ++ok;
        }
      });
    }
    // Joining comes first, so that `ok` is final and the streams have been opened by the time both
    // are checked. All 4 * 5 = 20 calls must have succeeded.
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), kChannels * kCalls);
    // At least 5 streams: one for each of the 4 new channels and one for the session's own
    // connection. It is a lower bound because a gRPC channel may reconnect and open another.
    EXPECT_GE((*session)->mux()->session().Stats().streams_opened, static_cast<uint64_t>(kChannels + 1));

    ASSERT_TRUE((*session)->Shutdown());
    session->reset();
    expectCleanExit(l);
  }
}

}  // namespace
