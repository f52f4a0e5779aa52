/*
 * Forks and executes the hostsim binary with both of its output streams on one pipe, reads that
 * pipe to its end, and only then reaps the child for its exit status. The order matters: a child
 * whose output fills the pipe would block for good if the parent waited for it first.
 */
#include "hostsim_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace e2e {

std::string HostsimPath() { return std::string(KV_BINARY_DIR) + "/hostsim"; }

HostsimRun RunHostsim(const std::vector<std::string>& args) {
  HostsimRun run;
  const std::string path = HostsimPath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  // When execv fails the child leaves with 127, so the caller sees exit code 127 and not -1.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n > 0) {
      run.output.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace e2e
