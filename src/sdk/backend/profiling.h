#pragma once
// The profiling switch: read from the environment at start-up, it serves
// diagnostic endpoints under /debug/pprof/ on its own HTTP listener.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "base/env.h"
#include "sdk/log/logger.h"

namespace httplib {
class Server;
}

namespace kv::sdk::backend {

struct ProfilingSettings {
  bool enabled = false;
  std::string port = "6060";
  int block_rate = 0;
  int mutex_rate = 0;
};

// Reads the profiling variables, logging the deprecation warnings and the
// integer parse failures on the way.
ProfilingSettings ProfilingSettingsFromEnv(const base::EnvLookup& env, const std::string& plugin_id,
                                           const log::Logger& logger);

// The listener of the profiling endpoints. "/debug/pprof/" lists them,
// "cmdline" answers the command line, "delta_heap" the allocator's
// statistics, "profile?seconds=N" a CPU profile in pprof form and "symbol"
// the function names of addresses; the block, mutex and trace profiles have
// no native equivalent here and answer 501 with the reason.
class ProfilingServer {
 public:
  ProfilingServer();
  ~ProfilingServer();
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  // Listens on `host`:`port` in a background thread; a listener failure
  // logs "Error Running profiler" with "error".
  void Start(const std::string& host, const std::string& port, const log::Logger& logger);
  // The bound port once listening (0 before, or after a failure).
  int WaitForPort() const;
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int port_ = 0;
  bool settled_ = false;  // bound or failed
  std::atomic<bool> stopping_{false};
};

// Reads the settings and, when profiling is on, logs "Profiling enabled"
// and starts the process-wide listener on every interface.
void SetupProfiling(const base::EnvLookup& env, const std::string& plugin_id, const log::Logger& logger);

}  // namespace kv::sdk::backend
