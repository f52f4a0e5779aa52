// The developer modes through the real executable: a standalone server run
// by hand, the stand-in that the host starts meanwhile, and the clean-up
// when the server is stopped.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "checks.h"
#include "hostsim/handshake_line.h"
#include "hostsim/host_session.h"
#include "hostsim/plugin_process.h"
#include "tests/support/dead_pid.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hostsim::LaunchOptions;
using hostsim::PluginProcess;

const std::string kExecutable = "korvane-azure-monitor-datasource";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using e2e::JoinLines;
using e2e::PathExists;

// A plugin directory of its own: plugin.json and a private copy of the
// executable, so that killing copies of it touches no other test's plugin.
struct PluginDir {
  kv::test::TempDir dir;
  std::string exe = dir / kExecutable;
  PluginDir() {
    fs::copy_file(std::string(KV_SOURCE_DIR) + "/dist/plugin.json", dir / "plugin.json");
    // A process's executable path is the one it was started by, so a hard
    // link is as private as a copy.
    const std::string built = std::string(KV_BINARY_DIR) + "/" + kExecutable;
    std::error_code ec;
    fs::create_hard_link(built, exe, ec);
    if (ec) fs::copy_file(built, exe);
  }
};

std::unique_ptr<PluginProcess> startServer(const PluginDir& pd) {
  LaunchOptions opts;
  opts.plugin_path = pd.exe;
  opts.args = {"-standalone"};
  opts.working_dir = pd.dir.path();
  opts.set_cookie = false;
  auto p = PluginProcess::Launch(opts);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return nullptr;
  EXPECT_TRUE((*p)->WaitForStderr("Standalone plugin server", std::chrono::seconds(20)))
      << JoinLines((*p)->StderrLines());
  return std::move(*p);
}

std::unique_ptr<PluginProcess> startStandIn(const PluginDir& pd) {
  LaunchOptions opts;
  opts.plugin_path = pd.exe;
  auto p = PluginProcess::Launch(opts);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// A process whose command line names the plugin but runs something else.
pid_t startDecoy(const std::string& name) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char* argv[] = {name.c_str(), "60", nullptr};
    ::execv("/bin/sleep", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

TEST(Standalone, ServerIsFoundByTheHostAndCleansUpOnTermination) {
  PluginDir pd;
  auto server = startServer(pd);
  ASSERT_TRUE(server);
  const std::string log = JoinLines(server->StderrLines());
  EXPECT_NE(log.find(R"("capabilities":["diagnostics","resources","data","stream"])"), std::string::npos) << log;

  // The recorded address and process, readable by the developer only.
  const std::string address = slurp(pd.dir / "standalone.txt");
  ASSERT_TRUE(address.size() > 1 && address[0] == ':' &&
              address.find_first_not_of("0123456789", 1) == std::string::npos)
      << address;
  EXPECT_EQ(slurp(pd.dir / "pid.txt"), std::to_string(server->pid()));
  for (const char* file : {"standalone.txt", "pid.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((pd.dir / file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  // The copy the host starts points it at the server, which answers.
  auto stand_in = startStandIn(pd);
  ASSERT_TRUE(stand_in);
  auto line = stand_in->ReadHandshakeLine();
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line, "1|2|tcp|" + address + "|grpc");
  auto handshake = hostsim::ParseHandshake(*line, {});
  ASSERT_TRUE(handshake) << handshake.error().Message();
  auto session = hostsim::HostSession::Connect(*handshake, nullptr);
  ASSERT_TRUE(session) << session.error().Message();
  auto metrics = (*session)->CollectMetrics();
  ASSERT_TRUE(metrics) << metrics.error().Message();
  EXPECT_NE(metrics->find("grpc_server_started_total"), std::string::npos);
  session->reset();

  const pid_t decoy = startDecoy(pd.exe);
  server->Signal(SIGTERM);
  auto status = server->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "the server did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hostsim::DescribeWaitStatus(*status);
  EXPECT_FALSE(PathExists(pd.dir / "standalone.txt"));
  EXPECT_FALSE(PathExists(pd.dir / "pid.txt"));

  // The stand-in is killed; a process that only mentions the name is not.
  auto stand_in_status = stand_in->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(stand_in_status) << "the stand-in still runs";
  EXPECT_TRUE(WIFSIGNALED(*stand_in_status) && WTERMSIG(*stand_in_status) == SIGKILL)
      << hostsim::DescribeWaitStatus(*stand_in_status);
  EXPECT_NE(JoinLines(server->StderrLines()).find("Killing process: " + std::to_string(stand_in->pid())),
            std::string::npos);
  int decoy_status = 0;
  EXPECT_EQ(::waitpid(decoy, &decoy_status, WNOHANG), 0) << "the decoy was killed";
  ::kill(decoy, SIGKILL);
  ::waitpid(decoy, &decoy_status, 0);
}

TEST(Standalone, InterruptAlsoCleansUp) {
  PluginDir pd;
  auto server = startServer(pd);
  ASSERT_TRUE(server);
  ASSERT_TRUE(PathExists(pd.dir / "standalone.txt"));
  server->Signal(SIGINT);
  auto status = server->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hostsim::DescribeWaitStatus(*status);
  EXPECT_FALSE(PathExists(pd.dir / "standalone.txt"));
  EXPECT_FALSE(PathExists(pd.dir / "pid.txt"));
}

TEST(Standalone, StandInChecksTheRecordedServer) {
  const pid_t dead = kv::test::DeadPID();
  const struct {
    const char* name;
    std::string pid_file;
    std::string want_line_prefix;
    std::string want_stderr;
  } cases[] = {
      {"an empty pid.txt is accepted", "", "1|2|tcp|:1|grpc", ""},
      {"a server that no longer runs: normal serving", std::to_string(dead), "1|2|unix|",
       "Error: standalone server is not running"},
  };
  for (const auto& c : cases) {
    PluginDir pd;
    std::ofstream(pd.dir / "standalone.txt") << ":1";
    std::ofstream(pd.dir / "pid.txt") << c.pid_file;
    auto stand_in = startStandIn(pd);
    ASSERT_TRUE(stand_in);
    auto line = stand_in->ReadHandshakeLine();
    ASSERT_TRUE(line) << c.name << ": " << line.error().Message();
    EXPECT_TRUE(line->starts_with(c.want_line_prefix)) << c.name << ": " << *line;
    if (!c.want_stderr.empty()) {
      EXPECT_TRUE(stand_in->WaitForStderr(c.want_stderr, std::chrono::seconds(5)))
          << c.name << "\n" << JoinLines(stand_in->StderrLines());
    }
  }
}

}  // namespace
