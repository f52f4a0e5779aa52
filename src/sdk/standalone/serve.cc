/*
 * Runs a plugin server on a TCP address until something asks it to shut down, or, in the other
 * mode, prints a handshake line that points at such an address. The serving path records the
 * address and process ID in two files, builds the plugin set, starts the server and blocks. A
 * scope guard created before the first write removes the files and kills stray copies on every
 * later return. The signal handler and the serving code share a server pointer and a flag under
 * one mutex, so a signal counts whether it comes before or after the start.
 */
#include "sdk/standalone/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/json_writer.h"
#include "sdk/grpcplugin/plugin_server.h"
#include "sdk/grpcplugin/signal_catcher.h"
#include "sdk/log/logger.h"
#include "sdk/standalone/settings.h"
#include "sdk/standalone/stray_copies.h"

namespace kv::sdk::standalone {

namespace fs = std::filesystem;

namespace {

// Only the developer may read where the server listens and which process it is.
kv::Status writePrivateFile(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::New("open " + path.string() + ": " + std::strerror(errno)));
  // A file left by an earlier run keeps its mode through O_CREAT.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = content;
  // A write may take only part of the text: if 4 of 10 bytes go out, the next pass sends the
  // remaining 6.
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Saved first because close may overwrite the errno of a failed fchmod or write.
  const int err = errno;
  ::close(fd);
  if (!ok) return Fail(Error::New("write " + path.string() + ": " + std::strerror(err)));
  return {};
}

void removeFile(const fs::path& path, const char* failure_message, const log::Logger& logger) {
  // A file that is already gone counts as removed, so clean-up also works when a file was never
  // written.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logger.Error(failure_message, {"error", "remove " + path.string() + ": " + std::strerror(errno)});
  }
}

// The protocol groups in the order, and under the names, that the
// standalone log line lists them; extra services follow by their own names.
constexpr std::pair<std::string_view, std::string_view> kGroups[] = {
    {"diagnostics", "diagnostics"}, {"resource", "resources"},   {"data", "data"},
    {"stream", "stream"},           {"admission", "admission"}, {"conversion", "conversion"}};

std::string capabilities(const grpcplugin::PluginSet& set) {
  std::string json = "[";
  auto add = [&](std::string_view name) {
    // The opening bracket alone has size 1, so only later names get a comma.
    if (json.size() > 1) json.push_back(',');
    base::AppendJSONString(json, name);
  };
  for (const auto& [group, listed] : kGroups) {
    if (set.contains(std::string(group))) add(listed);
  }
  // Groups not in the table come last, in the set's own order: "data", "extra" and "resource" give
  // ["resources","data","extra"].
  for (const auto& [name, entry] : set) {
    if (std::ranges::find(kGroups, name, &std::pair<std::string_view, std::string_view>::first) == std::end(kGroups)) {
      add(name);
    }
  }
  return json + "]";
}

}  // namespace

std::string ListenAddress(const std::string& address) {
  // ":<port>" would listen on every interface; a server without TLS or
  // authentication stays on loopback.
  return address.starts_with(':') ? "localhost" + address : address;
}

kv::Status GracefulStandaloneServe(const grpcplugin::ServeOpts& opts, const std::string& address,
                                   const std::string& dir,
                                   const std::function<void(grpcplugin::PluginServer&)>& on_serving) {
  // Both checks come before the guard exists; with an empty directory its paths would be relative
  // to the working directory.
  if (address.empty()) return Fail("standalone address must be specified");
  if (dir.empty()) return Fail("directory must be specified");
  const log::Logger& logger = log::Default();

  // Declared before the server, so destroyed after it. The files go before the copies are killed,
  // so a copy started afterwards finds no address file.
  struct Cleanup {
    const std::string& dir;
    const log::Logger& logger;
    ~Cleanup() {
      logger.Info("Cleaning up standalone address and pid files");
      removeFile(fs::path(dir) / kAddressFile, "Error while cleaning up standalone address file", logger);
      removeFile(fs::path(dir) / kPIDFile, "Error while cleaning up standalone pid file", logger);
      KillStrayCopies(dir, logger);
    }
  } cleanup{dir, logger};

  logger.Info("Creating standalone address and pid files", {"dir", dir});
  // The address is stored as given: ":5000" stays ":5000" here, while the server listens on
  // "localhost:5000".
  if (auto st = writePrivateFile(fs::path(dir) / kAddressFile, address); !st) {
    return Fail(Error::Wrap("create standalone address file", st.error()));
  }
  if (auto st = writePrivateFile(fs::path(dir) / kPIDFile, std::to_string(::getpid())); !st) {
    return Fail(Error::Wrap("create standalone pid file", st.error()));
  }

  auto set = grpcplugin::NewPluginSet(opts);
  if (!set) return Fail(set.error());

  // Caught before the server starts, so that no stop request is lost. A
  // signal ends serving like anything else that ends it: the process then
  // goes on to the clean-up whatever the cause.
  std::mutex mu;
  grpcplugin::PluginServer* serving = nullptr;
  bool signalled = false;
  grpcplugin::SignalCatcher signals({SIGINT, SIGTERM}, [&](int) {
    std::lock_guard lock(mu);
    signalled = true;
    if (serving) serving->RequestShutdown();
  });

  grpcplugin::PluginServerOptions server_opts;
  server_opts.address = ListenAddress(address);
  server_opts.GRPCSettings = opts.GRPCSettings;
  server_opts.plugins = *set;
  server_opts.platform_services = false;
  logger.Debug("Standalone plugin server", {"capabilities", log::Value::RawJSON(capabilities(*set))});
  auto server = grpcplugin::PluginServer::Start(std::move(server_opts));
  if (!server) return Fail(server.error());
  {
    std::lock_guard lock(mu);
    serving = server->get();
    // A signal that came during the start found no server to stop, so its request is passed on
    // here.
    if (signalled) serving->RequestShutdown();
  }
  if (on_serving) on_serving(**server);

  (*server)->WaitForShutdownRequest();
  bool by_signal = false;
  {
    std::lock_guard lock(mu);
    // The handler outlives the server object, so the pointer is cleared under the lock before the
    // server stops.
    serving = nullptr;
    by_signal = signalled;
  }
  (*server)->Stop();
  if (by_signal) logger.Debug("Plugin server exited");
  return {};
}

void RunDummyPluginLocator(const std::string& address, long pid) {
  log::Default().Debug("Running dummy plugin locator", {"addr", address, "pid", pid});
  // Flushed at once, since a host reading through a pipe would otherwise wait for the buffer to
  // fill.
  std::cout << "1|2|tcp|" << address << "|grpc\n" << std::flush;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The stamp takes 19 characters and a terminating null for a four-digit year.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::cout << "[" << stamp << "] using address: " << address << "\n" << std::flush;
  }
}

}  // namespace kv::sdk::standalone
