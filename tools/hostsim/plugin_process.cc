/*
 * Runs a plugin as a child process, captures its two output streams through pipes, and reaps it.
 * Launch forks the child and starts a thread that drains standard error; ReadHandshakeLine then
 * takes the first line of standard output on the caller's thread and leaves the rest to a second
 * thread. Both threads run relay, so the two line callbacks can run at the same time. The exit
 * status is kept in status_ once known, and Signal, Wait and Kill check it before they touch the
 * pid.
 */
#include "hostsim/plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace hostsim {

namespace {

kv::Error sysError(const std::string& what) { return kv::Error::New(what + ": " + std::strerror(errno)); }

// The variables the host controls are set here and nowhere else.
bool hostControlled(std::string_view entry) {
  // The names include the equals sign, so PLUGIN_CLIENT_CERT=x matches while
  // PLUGIN_CLIENT_CERT_DIR=x does not.
  for (std::string_view name : {"korvane_plugin_type=", "PLUGIN_PROTOCOL_VERSIONS=", "PLUGIN_UNIX_SOCKET_DIR=",
                                "PLUGIN_UNIX_SOCKET_GROUP=", "PLUGIN_CLIENT_CERT=", "PLUGIN_MULTIPLEX_GRPC="}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

}  // namespace

// Takes the raw status from waitpid, not an exit code: on Linux 256 gives "exit status 1" and 9
// gives "signal 9".
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

kv::Result<std::unique_ptr<PluginProcess>> PluginProcess::Launch(LaunchOptions opts) {
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->opts_ = std::move(opts);
  if (::access(p->opts_.plugin_path.c_str(), X_OK) != 0) {
    return kv::Fail(sysError("cannot run plugin " + p->opts_.plugin_path));
  }
  p->socket_dir_ = p->opts_.socket_dir;
  if (p->socket_dir_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hostsim-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl, so tmpl holds the real directory name afterwards. Only
    // a directory made here is marked as owned and removed by the destructor.
    if (!::mkdtemp(tmpl.data())) return kv::Fail(sysError("creating a socket directory"));
    p->socket_dir_ = tmpl;
    p->own_socket_dir_ = true;
  }

  // Variables given explicitly replace inherited ones: with duplicates in
  // the block, getenv() would see the inherited value first.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!hostControlled(*e) && !p->opts_.env.contains(std::string(name))) env.emplace_back(entry);
  }
  if (p->opts_.set_cookie) env.emplace_back("korvane_plugin_type=datasource");
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=" + p->opts_.protocol_versions);
  env.push_back("PLUGIN_UNIX_SOCKET_DIR=" + p->socket_dir_);
  if (!p->opts_.client_cert_pem.empty()) env.push_back("PLUGIN_CLIENT_CERT=" + p->opts_.client_cert_pem);
  for (const auto& [k, v] : p->opts_.env) env.push_back(k + "=" + v);
  // envp and argv only point into env, path and opts_.args, so those strings must stay unchanged
  // until execve. They are built before the fork so the child need not allocate memory.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = p->opts_.plugin_path;
  std::vector<char*> argv{path.data()};
  for (auto& a : p->opts_.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the plugin; the copies dup2 makes on 1 and 2 lack
  // the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return kv::Fail(sysError("pipe"));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return kv::Fail(sysError("pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) return kv::Fail(sysError("fork"));
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // _exit skips the exit handlers and stdio buffers copied from the parent. The parent sees a
    // failed chdir or execve as standard output closed before the handshake, with exit status 127.
    if (!p->opts_.working_dir.empty() && ::chdir(p->opts_.working_dir.c_str()) != 0) ::_exit(127);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed its write ends by now; otherwise its reads would never reach end of
  // file.
  p->pid_ = pid;
  p->stdout_fd_ = out_pipe[0];
  p->stderr_fd_ = err_pipe[0];
  // The object stays at its heap address when the unique_ptr is returned, so the thread can keep a
  // plain pointer; the destructor joins the thread before the object goes.
  PluginProcess* self = p.get();
  p->stderr_thread_ = std::thread([self] { self->relay(self->stderr_fd_, true); });
  return p;
}

void PluginProcess::relay(int fd, bool is_stderr) {
  // Standard output starts with what ReadHandshakeLine read past the first line: after a read of
  // "h\nabc", "abc" is still waiting here.
  std::string buffer = is_stderr ? std::string() : std::move(stdout_buffer_);
  char chunk[4096];
  auto emit = [&](const std::string& line) {
    if (is_stderr) {
      {
        // The lock is released before the callback runs, so a slow callback does not hold up
        // StderrLines or WaitForStderr.
        std::lock_guard lock(mu_);
        stderr_lines_.push_back(line);
      }
      if (opts_.on_stderr_line) opts_.on_stderr_line(line);
    } else if (opts_.on_stdout_line) {
      opts_.on_stdout_line(line);
    }
  };
  for (;;) {
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      emit(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  // A last line without a newline is still delivered at end of file.
  if (!buffer.empty()) emit(buffer);
}

kv::Result<std::string> PluginProcess::ReadHandshakeLine() {
  const auto deadline = std::chrono::steady_clock::now() + opts_.handshake_timeout;
  std::string& buf = stdout_buffer_;
  for (;;) {
    if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The rest of the plugin's standard output is relayed as it comes.
      stdout_thread_ = std::thread([this] { relay(stdout_fd_, false); });
      return line;
    }
    // The time left is worked out anew each round, so interrupted polls and partial lines do not
    // extend the overall timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kv::Fail("timed out waiting for the plugin's handshake line");
    pollfd pfd{stdout_fd_, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return kv::Fail(sysError("poll"));
    if (rc == 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = "the plugin closed its standard output before the handshake";
      // The exit status is added only if the plugin ends within two seconds; it may have closed
      // its output and still be running.
      if (auto st = Wait(std::chrono::milliseconds(2000))) why += " (" + DescribeWaitStatus(*st) + ")";
      return kv::Fail(why);
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Does nothing once the plugin is reaped, because the system may have given its pid to another
// process.
void PluginProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls every 5 ms without blocking in waitpid. A zero timeout still makes one check, and later
// calls return the stored status.
std::optional<int> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PluginProcess::Kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
}

std::vector<std::string> PluginProcess::StderrLines() const {
  std::lock_guard lock(mu_);
  return stderr_lines_;
}

// Lines that arrived before the call count too, and the list is searched at least once even with a
// zero timeout.
bool PluginProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    {
      std::lock_guard lock(mu_);
      for (const auto& line : stderr_lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

PluginProcess::~PluginProcess() {
  // The kill comes first so the relay threads can reach end of file and be joined. The descriptors
  // are closed after the joins, since the threads read from them until then.
  Kill();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  if (stdout_thread_.joinable()) stdout_thread_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (own_socket_dir_) {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(socket_dir_, ec);
  }
}

}  // namespace hostsim
