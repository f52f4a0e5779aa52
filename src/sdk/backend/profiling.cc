/*
 * Serves pprof-style debug pages over HTTP from a background thread when the environment turns
 * profiling on. SetupProfiling reads the settings, creates the server and starts it; the
 * constructor has registered the routes by then. Start binds and listens on its own thread and
 * publishes the bound port under mu_, which WaitForPort waits for, so that wait needs a Start to
 * end. Stop raises stopping_, which a running CPU profile polls, before it stops the listener and
 * joins the thread.
 */
#include "sdk/backend/profiling.h"

#include "sdk/backend/cpu_profiler.h"
#include "sdk/backend/pprof_profile.h"
#include "sdk/backend/symbolizer.h"

#include <httplib.h>
#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kv::sdk::backend {

namespace {

// The two names beginning KV_PLUGINS_ are the deprecated ones, and they win over their newer
// counterparts when both are set.
constexpr const char* kProfiler = "KV_PLUGINS_PROFILER";
constexpr const char* kProfilerPort = "KV_PLUGINS_PROFILER_PORT";
constexpr const char* kProfilingEnabled = "KV_PLUGIN_PROFILING_ENABLED";
constexpr const char* kProfilingPort = "KV_PLUGIN_PROFILING_PORT";
constexpr const char* kBlockRate = "KV_PLUGIN_PROFILING_BLOCK_RATE";
constexpr const char* kMutexRate = "KV_PLUGIN_PROFILING_MUTEX_RATE";

int rateFromEnv(const base::EnvLookup& env, const char* name, const log::Logger& logger) {
  auto v = env(name);
  if (!v) return 0;
  int out = 0;
  const char* end = v->data() + v->size();
  auto [p, ec] = std::from_chars(v->data(), end, out);
  // The whole value has to be a number: "10" gives 10, while "10ms" is logged and counts as 0, the
  // same as an unset variable.
  if (ec != std::errc() || p != end) {
    logger.Error("Failed to parse environment variable as integer",
                 {"envVar", name, "error", "strconv.Atoi: parsing " + std::string("\"") + *v + "\": invalid syntax"});
    return 0;
  }
  return out;
}

// Copies the stream to its end. An unreadable file yields an empty string.
std::string commandLine() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // Arguments are NUL-terminated on Linux; keep them NUL-separated.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string heapStats() {
  char* buf = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&buf, &size);
  if (!mem) return "";
  malloc_info(0, mem);
  // Closing the stream brings buf and size up to date, so it must come before they are read. The
  // buffer then belongs to this function, which frees it.
  std::fclose(mem);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br>\n<br>\nProfiles:<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
    "<a href=\"delta_heap\">delta_heap</a>: the memory allocator's statistics (malloc_info XML)<br>\n"
    "<a href=\"profile\">profile</a>: CPU profile in pprof format; ?seconds=N sets its length (default 30, "
    "at most 300)<br>\n"
    "<a href=\"symbol\">symbol</a>: function names of addresses (POST them separated by +)<br>\n"
    "<a href=\"trace\">trace</a>, <a href=\"delta_block\">delta_block</a>, <a href=\"delta_mutex\">delta_mutex</a>: "
    "not available in this build"
    "<br>\n</body></html>\n";

constexpr int64_t kDefaultProfileSeconds = 30;
constexpr int64_t kMaxProfileSeconds = 300;
constexpr size_t kMaxSymbolRequest = 1 << 20;

// Why the profiles that have no native equivalent answer 501.
const char* unavailableReason(std::string_view name) {
  if (name == "trace") return "the \"trace\" profile records Go runtime scheduler events; this plugin is native code "
                               "and has no such events (use \"profile\" for CPU time)\n";
  // Answers for all names but "trace", so a further name in the constructor's loop needs its own
  // branch here.
  return "block and mutex contention profiles need the Go runtime's contention sampling; this plugin is native code "
         "and does not sample contention\n";
}

// "seconds" as the profile's length: absent, not a number or not positive
// takes the default.
int64_t profileSeconds(const httplib::Request& req) {
  if (!req.has_param("seconds")) return kDefaultProfileSeconds;
  const std::string v = req.get_param_value("seconds");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n <= 0) return kDefaultProfileSeconds;
  // May exceed the maximum; the profile route checks that. "45" gives 45, while "45s", "0" and a
  // number too large for 64 bits took the default above.
  return n;
}

// "num_symbols: 1", then "0x<addr> <name>" for each of the "+"-separated
// hexadecimal addresses that names a function.
std::string symbolAnswer(std::string_view addresses) {
  // The 1 is a constant, not a count of the lines that follow.
  std::string out = "num_symbols: 1\n";
  Symbolizer symbolizer;
  size_t start = 0;
  while (start < addresses.size()) {
    size_t plus = addresses.find('+', start);
    if (plus == std::string_view::npos) plus = addresses.size();
    std::string_view word = addresses.substr(start, plus - start);
    // Advanced before the checks below, so skipping a word cannot stall the loop. After the last
    // word it lies past the end and ends the loop.
    start = plus + 1;
    // from_chars does not accept a 0x prefix in base 16.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uint64_t addr = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    // A malformed or empty word is skipped without an error: in "0x10+zz+20" the first and last
    // are still looked up.
    if (word.empty() || ec != std::errc() || p != word.data() + word.size()) continue;
    // The address is used as given, without the step back that the profile encoder applies to
    // return addresses.
    if (auto sym = symbolizer.Lookup(static_cast<uintptr_t>(addr))) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(addr));
      out += std::string(hex) + " " + sym->name + "\n";
    }
  }
  return out;
}

}  // namespace

ProfilingSettings ProfilingSettingsFromEnv(const base::EnvLookup& env, const std::string& plugin_id,
                                           const log::Logger& logger) {
  ProfilingSettings s;
  if (auto p = env(kProfiler)) {
    // Presence of the old variable decides alone: if it names another plugin, profiling stays off
    // even when the newer variable says "true".
    s.enabled = *p == plugin_id;
    if (s.enabled) {
      logger.Warn(
          "Use of KV_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the future. "
          "Please use KV_PLUGIN_PROFILING_ENABLED instead.");
    }
  } else if (auto e = env(kProfilingEnabled)) {
    // Exact match: "1" or "TRUE" leaves profiling off.
    s.enabled = *e == "true";
  }
  // Chosen independently of the switch above, so an old port variable combines with the new
  // enabling one. The text is checked only when Start parses it.
  if (auto port = env(kProfilerPort)) {
    s.port = *port;
    logger.Warn(
        "Use of KV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported in the future. "
        "Please use KV_PLUGIN_PROFILING_PORT instead.");
  } else if (auto port2 = env(kProfilingPort)) {
    s.port = *port2;
  }
  s.block_rate = rateFromEnv(env, kBlockRate, logger);
  s.mutex_rate = rateFromEnv(env, kMutexRate, logger);
  return s;
}

ProfilingServer::ProfilingServer() : server_(std::make_unique<httplib::Server>()) {
  auto& srv = *server_;
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(commandLine(), "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/delta_heap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(heapStats(), "application/xml");
  });
  // Applies to the whole server, not just to the symbol route, and limits a request body to 1 MiB.
  srv.set_payload_max_length(kMaxSymbolRequest);
  srv.Get("/debug/pprof/profile", [this](const httplib::Request& req, httplib::Response& res) {
    const int64_t seconds = profileSeconds(req);
    // Longer requests are refused, not shortened: 300 is accepted and 301 answers 400.
    if (seconds > kMaxProfileSeconds) {
      res.status = 400;
      res.set_content("profile duration exceeds the limit of " + std::to_string(kMaxProfileSeconds) + " seconds\n",
                      "text/plain; charset=utf-8");
      return;
    }
    // Holds this request for the length of the profile. The callback lets Stop cut it short, so
    // that joining the listener need not wait up to 300 seconds.
    auto profile = ProfileCPU(std::chrono::seconds(seconds), [this] { return stopping_.load(); });
    // Sampling and encoding failures end in the same Result, so one branch below answers both with
    // 500.
    auto body = profile ? EncodeCPUProfile(*profile) : Result<std::string>(Fail(profile.error()));
    if (!body) {
      res.status = 500;
      res.set_content("Could not enable CPU profiling: " + body.error().Message() + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(std::move(*body), "application/octet-stream");
  });
  srv.Get("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
    // Takes the raw query text, because parameter parsing would turn "+" into a space. For
    // "/debug/pprof/symbol?0x10+0x20" this passes "0x10+0x20".
    const size_t q = req.target.find('?');
    res.set_content(symbolAnswer(q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1)),
                    "text/plain; charset=utf-8");
  });
  srv.Post("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(symbolAnswer(req.body), "text/plain; charset=utf-8");
  });
  for (const char* name : {"trace", "delta_block", "delta_mutex"}) {
    const std::string path = std::string("/debug/pprof/") + name;
    // Capturing the pointer is enough, as the names are string literals that live as long as the
    // process.
    auto unavailable = [name](const httplib::Request&, httplib::Response& res) {
      res.status = 501;
      res.set_content(unavailableReason(name), "text/plain; charset=utf-8");
    };
    srv.Get(path, unavailable);
    srv.Post(path, unavailable);
  }
}

ProfilingServer::~ProfilingServer() { Stop(); }

void ProfilingServer::Start(const std::string& host, const std::string& port, const log::Logger& logger) {
  // The first call wins and wakes the waiters; later calls change nothing. Port 0 stands for a
  // failed start.
  auto settle = [this](int bound) {
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
    port_ = bound;
    cv_.notify_all();
  };
  // The arguments are captured by copy because the thread can outlive the caller's references.
  // Start must not be called again before Stop: assigning to a joinable thread terminates the
  // process.
  thread_ = std::thread([this, host, port, logger, settle] {
    int p = 0;
    const char* end = port.data() + port.size();
    auto [ptr, ec] = std::from_chars(port.data(), end, p);
    std::string error;
    if (ec != std::errc() || ptr != end || p < 0 || p > 65535) {
      error = "listen tcp: address " + host + ":" + port + ": invalid port";
    } else {
      // Port 0 lets the system choose, and bound then holds the port it picked.
      const int bound = p == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, p) ? p : -1);
      if (bound < 0) {
        error = "listen tcp " + host + ":" + port + ": bind: address unavailable or already in use";
      } else {
        // Has to precede listen_after_bind, which blocks while the server runs; otherwise
        // WaitForPort would wait until shutdown.
        settle(bound);
        if (!server_->listen_after_bind()) error = "profiling listener stopped unexpectedly";
      }
    }
    if (!error.empty()) logger.Error("Error Running profiler", {"error", error});
    // Releases the waiters with 0 after a bad port or failed bind. After a successful bind it does
    // nothing.
    settle(0);
  });
}

int ProfilingServer::WaitForPort() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return settled_; });
  return port_;
}

void ProfilingServer::Stop() {
  stopping_ = true;  // a profile in progress ends early
  if (server_) server_->stop();
  // A repeated Stop, such as the destructor's, finds nothing left to join.
  if (thread_.joinable()) thread_.join();
}

void SetupProfiling(const base::EnvLookup& env, const std::string& plugin_id, const log::Logger& logger) {
  const ProfilingSettings s = ProfilingSettingsFromEnv(env, plugin_id, logger);
  if (!s.enabled) return;
  logger.Info("Profiling enabled", {"port", s.port, "blockProfileRate", s.block_rate, "mutexProfileRate", s.mutex_rate});
  // Lives for the rest of the process, like the listener it runs.
  static ProfilingServer* server = new ProfilingServer();
  // Returns without waiting for the bind. A failure there is only logged by the thread, and the
  // plugin carries on without profiling.
  server->Start("0.0.0.0", s.port, logger);
}

}  // namespace kv::sdk::backend
