/*
 * Moves signal handling out of signal context by way of a pipe. The handler finds the pipe in a
 * global table indexed by signal number and writes one byte; a thread reads it and runs the
 * callback. Construction and destruction order the table, handlers, pipe and thread around that.
 */
#include "sdk/grpcplugin/signal_catcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace kv::sdk::grpcplugin {

namespace {

// The pipe that each caught signal is written to, plus one (0: not caught),
// so that zero-initialisation means "none".
std::array<std::atomic<int>, NSIG> g_signal_pipes{};

// Restores errno, which write() may change under the interrupted code. The write end is
// non-blocking, so a full pipe drops the signal instead of hanging the process.
void onSignal(int sig) {
  const int saved = errno;
  const int fd = g_signal_pipes[static_cast<size_t>(sig)].load() - 1;
  if (fd >= 0) {
    const unsigned char c = static_cast<unsigned char>(sig);
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

SignalCatcher::SignalCatcher(std::vector<int> signals, std::function<void(int sig)> on_signal, After after)
    : signals_(std::move(signals)), after_(after) {
  int fds[2];
  // Without a pipe no handler is installed and no thread runs.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  ::fcntl(write_fd_, F_SETFL, O_NONBLOCK);
  thread_ = std::thread([this, on_signal = std::move(on_signal)] {
    unsigned char c;
    for (;;) {
      const ssize_t n = ::read(read_fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (on_signal) on_signal(static_cast<int>(c));
    }
  });
  for (int sig : signals_) {
    // Stored before sigaction, so the first signal already finds its pipe.
    g_signal_pipes[static_cast<size_t>(sig)].store(write_fd_ + 1);
    struct sigaction sa {};
    sa.sa_handler = &onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

SignalCatcher::~SignalCatcher() {
  for (int sig : signals_) {
    struct sigaction sa {};
    sa.sa_handler = after_ == After::kIgnore ? SIG_IGN : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    g_signal_pipes[static_cast<size_t>(sig)].store(0);
  }
  // Ends the thread's loop: read() first delivers bytes still queued, then returns 0. Joining
  // before this close would wait forever.
  if (write_fd_ >= 0) ::close(write_fd_);
  if (thread_.joinable()) thread_.join();
  if (read_fd_ >= 0) ::close(read_fd_);
}

}  // namespace kv::sdk::grpcplugin
