/*
 * Checks how a standalone plugin server and its clients find each other, and how leftover copies
 * of the plugin are told apart from other processes. The server side is located by searching for a
 * plugin.json with the wanted id; the client side reads an address and a pid from text files in a
 * directory, or the address from an environment variable. Most tests lay out a small temporary
 * tree, call one function on it and compare the result or the error message. One test runs a real
 * server on a second thread, and the last one builds an imitation process table.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "sdk/standalone/serve.h"
#include "sdk/standalone/settings.h"
#include "sdk/standalone/stray_copies.h"
#include "tests/support/dead_pid.h"
#include "tests/support/temp_dir.h"

namespace kv::sdk::standalone {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kID = "korvane-azure-monitor-datasource";

// Parent directories are created first because an ofstream does not create them. The stream is a
// temporary, so the content is flushed and closed when the statement ends, before the code under
// test reads it. Empty content still leaves an empty file, which some cases need as distinct from
// no file.
void write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// Both values are pasted in unescaped, so they must not hold quotes or backslashes. An empty
// executable leaves the member out altogether: id "x" alone gives {"type":"datasource","id":"x"}.
std::string pluginJSON(const std::string& id, const std::string& executable = "") {
  std::string json = R"({"type":"datasource","id":")" + id + "\"";
  if (!executable.empty()) json += R"(,"executable":")" + executable + "\"";
  return json + "}";
}

// The id is upper-cased and its hyphens become underscores after the fixed prefix, so the result
// can serve as a variable name.
TEST(Standalone, AddressVariableName) {
  EXPECT_EQ(AddressVariable(kID), "KV_PLUGIN_GRPC_ADDRESS_KORVANE_AZURE_MONITOR_DATASOURCE");
}

TEST(Standalone, PluginDirectorySearch) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;  // relative path -> content
    std::string start;                         // relative to the tree
    std::string want;                          // relative; empty: not found
  } cases[] = {
      {"the working directory itself", {{"plugin.json", pluginJSON(kID)}}, "", "."},
      {"a nested directory", {{"a/b/plugin.json", pluginJSON(kID)}}, "", "a/b"},
      {"another plugin's plugin.json is passed over",
       {{"a/plugin.json", pluginJSON("other-plugin")}, {"b/plugin.json", pluginJSON(kID)}},
       "",
       "b"},
      {"started in pkg: searched from its parent", {{"plugin.json", pluginJSON(kID)}, {"pkg/x", ""}}, "pkg", "."},
      {"a dist directory is preferred",
       {{"src/plugin.json", pluginJSON(kID)}, {"dist/plugin.json", pluginJSON(kID)}},
       "",
       "dist"},
      {"not valid JSON is passed over", {{"a/plugin.json", "{"}, {"b/plugin.json", pluginJSON(kID)}}, "", "b"},
      {"none", {{"a/plugin.json", pluginJSON("other-plugin")}}, "", ""},
  };
  for (const auto& c : cases) {
    TempDir tree;
    // An entry such as "pkg/x" with no content is there only to make its directory exist, so that
    // the search can start in it.
    for (const auto& [rel, content] : c.files) write(tree / rel, content);
    auto dir = FindPluginDir(c.start.empty() ? tree.path() : tree / c.start, kID);
    if (c.want.empty()) {
      ASSERT_FALSE(dir) << c.name;
      EXPECT_EQ(dir.error().Message(), "plugin directory not found for plugin ID: " + kID) << c.name;
      // A failed result holds no directory, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(dir) << c.name << ": " << dir.error().Message();
    // Both sides are canonicalized because one directory can be spelled in several ways: the
    // wanted "." gives a path ending in a dot, and the temporary directory may itself lie behind a
    // symbolic link.
    EXPECT_EQ(fs::weakly_canonical(*dir), fs::weakly_canonical(tree / c.want)) << c.name;
  }
}

TEST(Standalone, ServerSettingsTakeTheVariableOrAFreePort) {
  TempDir tree;
  write(tree / "plugin.json", pluginJSON(kID));
  auto with_var = ResolveServerSettings(kID, base::MapEnv({{AddressVariable(kID), "127.0.0.1:7777"}}), tree.path());
  ASSERT_TRUE(with_var) << with_var.error().Message();
  EXPECT_EQ(with_var->address, "127.0.0.1:7777");
  auto free = ResolveServerSettings(kID, base::MapEnv({}), tree.path());
  ASSERT_TRUE(free) << free.error().Message();
  // This must stop the test on failure, since the next line drops the first character and parses
  // the rest as a number. The port has to be above 0: a concrete port, not a request for one.
  ASSERT_TRUE(free->address.starts_with(':')) << free->address;
  EXPECT_GT(std::stoi(free->address.substr(1)), 0);
  EXPECT_EQ(fs::weakly_canonical(free->dir), fs::weakly_canonical(tree.path()));
}

TEST(Standalone, ClientSettings) {
  // The test's own process serves as the live pid, since it is sure to be running while the cases
  // are checked.
  const std::string live = std::to_string(::getpid());
  const std::string dead = std::to_string(test::DeadPID());
  const struct {
    const char* name;
    std::optional<std::string> address_file;
    std::optional<std::string> pid_file;
    std::string variable;
    std::string want_address;  // empty: an error
    long want_pid;
    std::string want_error;  // "quiet" for the quiet case
  } cases[] = {
      {"no standalone.txt is the quiet case", std::nullopt, std::nullopt, "", "", 0, "quiet"},
      {"an empty standalone.txt is the quiet case", "", live, "", "", 0, "quiet"},
      {"blank content is an empty address", " \n", std::nullopt, "", "", 0, "address is empty"},
      {"no pid.txt is accepted", ":5000\n", std::nullopt, "", ":5000", 0, ""},
      {"an empty pid.txt is accepted as 0", ":5000", "", "", ":5000", 0, ""},
      {"a live process", ":5000", live + "\n", "", ":5000", ::getpid(), ""},
      {"a process that no longer runs", ":5000", dead, "", "", 0, "standalone server is not running"},
      {"a pid that does not parse", ":5000", "12a", "", "", 0, "could not parse pid: parsing \"12a\": invalid syntax"},
      {"the variable wins over the file", ":5000", std::nullopt, "127.0.0.1:6000", "127.0.0.1:6000", 0, ""},
      {"the variable without a file", std::nullopt, std::nullopt, ":6000", ":6000", 0, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The optional separates a missing file (nullopt) from an empty one (""), and the two differ
    // for pid.txt only in how pid 0 comes about.
    if (c.address_file) write(dir / "standalone.txt", *c.address_file);
    if (c.pid_file) write(dir / "pid.txt", *c.pid_file);
    std::map<std::string, std::string> vars;
    if (!c.variable.empty()) vars[AddressVariable(kID)] = c.variable;
    auto s = ResolveClientSettings(kID, base::MapEnv(vars), dir.path());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(s) << c.name;
      // The quiet case is recognized by the error's kind, not its text. The other failures must
      // lack that kind, or a caller that keeps silent on it would hide a real problem.
      if (c.want_error == "quiet") {
        EXPECT_TRUE(IsKind(s.error(), kNoStandaloneFile)) << c.name << ": " << s.error().Message();
      } else {
        EXPECT_EQ(s.error().Message(), c.want_error) << c.name;
        EXPECT_FALSE(IsKind(s.error(), kNoStandaloneFile)) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    EXPECT_EQ(s->address, c.want_address) << c.name;
    EXPECT_EQ(s->pid, c.want_pid) << c.name;
  }
}

TEST(Standalone, ClientModeSwitchPrintsOnlyRealFailures) {
  // The running test binary's directory holds no standalone.txt.
  std::ostringstream err;
  EXPECT_FALSE(ClientModeEnabled(kID, base::MapEnv({}), err));
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(ServerModeEnabled(false, kID, base::MapEnv({}), err));
  // The stream is shared by both calls and never cleared, so this also covers what the first one
  // might have printed.
  EXPECT_EQ(err.str(), "");
}

TEST(Standalone, ExecutableFromPluginJSON) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;  // relative path -> content
    std::string want;                          // relative; empty: none
    std::string want_error;
    std::string want_printed;  // by the clean-up's search for copies
  } cases[] = {
      {"named in the root plugin.json", {{"plugin.json", pluginJSON(kID, "my-plugin")}}, "my-plugin", "", ""},
      {"named by the datasource plugin.json from the root folder",
       {{"plugin.json", pluginJSON(kID)}, {"datasource/plugin.json", pluginJSON(kID, "../my-plugin")}},
       "my-plugin",
       "",
       ""},
      {"the datasource plugin.json names one outside the root folder",
       {{"plugin.json", pluginJSON(kID)}, {"datasource/plugin.json", pluginJSON(kID, "my-plugin")}},
       "",
       "datasource should reference executable in root folder",
       "Error finding processes datasource should reference executable in root folder\n"},
      {"no executable anywhere",
       {{"plugin.json", pluginJSON(kID)}},
       "",
       "",
       "missing executable in plugin.json (standalone)\n"},
      {"no plugin.json at all", {}, "", "", "missing executable in plugin.json (standalone)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, content] : c.files) write(dir / rel, content);
    auto exe = PluginExecutablePath(dir.path());
    if (!c.want.empty()) {
      ASSERT_TRUE(exe) << exe.error().Message();
      // No canonicalizing here: "../my-plugin" read from the datasource directory must come back
      // already resolved to my-plugin directly under the root.
      EXPECT_EQ(*exe, dir / c.want);
    } else {
      ASSERT_FALSE(exe);
      // With both want and want_error empty, the case asks only for some failure and leaves its
      // message open.
      if (!c.want_error.empty()) {
        EXPECT_EQ(exe.error().Message(), c.want_error);
      }
    }
    std::ostringstream printed;
    // The search can run against real processes without hitting one, because the executable path
    // lies in a fresh temporary directory where no such file was written.
    KillStrayCopies(dir.path(), log::Default(), printed);
    EXPECT_EQ(printed.str(), c.want_printed);
  }
}

// Serving that ends without a signal (the server asked to shut down) ends
// the standalone server too, with its files removed.
TEST(Standalone, ServerEndsWhenServingEnds) {
  TempDir dir;
  write(dir / "plugin.json", pluginJSON(kID, "no-such-executable"));
  // Set on the serving thread and read here only after get() has returned, which orders the two
  // accesses, so a plain bool is enough.
  bool files_written = false;
  auto served = std::async(std::launch::async, [&] {
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The callback
    // looks for both files while the server is up and only then asks for the shutdown; checking
    // after the return would find them already removed.
    return GracefulStandaloneServe({}, "127.0.0.1:0", dir.path(), [&](grpcplugin::PluginServer& server) {
      files_written = fs::exists(dir / "standalone.txt") && fs::exists(dir / "pid.txt");
      server.RequestShutdown();
    });
  });
  // The wait is bounded because a future from std::async blocks in its destructor until the thread
  // ends. Leaving the test with the server still running would hang the whole binary instead of
  // reporting a failure.
  if (served.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ::kill(::getpid(), SIGTERM);  // caught by the server, which then ends
    // The thread uses dir and files_written by reference, so it has to finish before the test
    // returns.
    served.wait();
    FAIL() << "the server went on after serving had ended";
  }
  auto st = served.get();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(files_written);
  EXPECT_FALSE(fs::exists(dir / "standalone.txt"));
  EXPECT_FALSE(fs::exists(dir / "pid.txt"));
}

// A process table laid out like /proc: <pid>/exe links to the executable.
TEST(Standalone, StrayCopiesAreMatchedByTheirExactExecutable) {
  TempDir proc;
  const std::string exe = "/opt/plugins/azure/korvane-azure-monitor-datasource";
  const std::map<std::string, std::string> table = {
      {"100", exe},                                        // a copy: killed
      {"101", exe + " (deleted)"},                         // a copy of a since replaced build: killed
      {"102", exe + "-old"},                               // a longer name
      {"103", "/usr/bin/vim"},                             // an editor with the name in its command line
      {"104", "/opt/other/korvane-azure-monitor-datasource"},  // the same name elsewhere
      {"200", exe},                                        // the server itself
      {"201", exe},                                        // its parent
      {"self", exe},                                       // not a process ID
      {"7x", exe},
  };
  for (const auto& [pid, target] : table) {
    fs::create_directories(proc / pid);
    // The link targets need not exist: a symbolic link can dangle, and its stored text is enough
    // to stand for the executable's path.
    fs::create_symlink(target, proc / pid + "/exe");
  }
  fs::create_directories(proc / "300");  // a process whose executable cannot be read
  // Pids 200 and 201 are passed in as the server and its parent, so they are left out although
  // their links match exactly. "7x" shows that a name merely starting with a digit is no pid, and
  // 300, with no exe link, is skipped without ending the search. Comparing vectors also fixes the
  // order, 100 before 101.
  EXPECT_EQ(FindStrayCopies(proc.path(), exe, 200, 201), (std::vector<pid_t>{100, 101}));
}

}  // namespace
}  // namespace kv::sdk::standalone
