#pragma once
// A process ID that no live process has: that of a child that has already
// exited and been reaped.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kv::test {

inline pid_t DeadPID() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace kv::test
