#pragma once
// Launches the plugin executable as the host does: the magic cookie, the
// protocol versions, a socket directory and, on request, the host's client
// certificate for mutual TLS. Reads the handshake line and relays what the
// plugin writes on its standard output and error.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace hostsim {

struct LaunchOptions {
  std::string plugin_path;
  std::string protocol_versions = "2";  // PLUGIN_PROTOCOL_VERSIONS
  bool set_cookie = true;
  std::string client_cert_pem;          // PLUGIN_CLIENT_CERT when not empty
  std::string socket_dir;               // a fresh temporary directory when empty
  std::map<std::string, std::string> env;  // more variables (PLUGIN_MULTIPLEX_GRPC, ...)
  std::vector<std::string> args;           // command-line arguments after the program name
  std::string working_dir;                 // the plugin's working directory; hostsim's when empty
  std::chrono::milliseconds handshake_timeout{10000};
  // Called for every line the plugin writes to its real standard error (its
  // log lines) and, after the handshake, to its real standard output.
  std::function<void(const std::string& line)> on_stderr_line;
  std::function<void(const std::string& line)> on_stdout_line;
};

class PluginProcess {
 public:
  static kv::Result<std::unique_ptr<PluginProcess>> Launch(LaunchOptions opts);
  ~PluginProcess();

  // Waits for the first line on the plugin's standard output (without the newline).
  kv::Result<std::string> ReadHandshakeLine();
  // Sends a signal to the plugin.
  void Signal(int sig);
  // Waits up to `timeout` for the plugin to exit; its wait status, or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Kills the plugin if it still runs and reaps it.
  void Kill();

  pid_t pid() const { return pid_; }
  const std::string& socket_dir() const { return socket_dir_; }
  // Every standard-error line so far.
  std::vector<std::string> StderrLines() const;
  // Waits until a standard-error line contains `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  PluginProcess() = default;
  void relay(int fd, bool is_stderr);

  LaunchOptions opts_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buffer_;
  std::string socket_dir_;
  bool own_socket_dir_ = false;
  std::thread stderr_thread_;
  std::thread stdout_thread_;
  mutable std::mutex mu_;
  std::vector<std::string> stderr_lines_;
};

// Human-readable form of a wait status ("exit status 1", "signal 9").
std::string DescribeWaitStatus(int status);

}  // namespace hostsim
