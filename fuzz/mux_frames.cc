// The frames of the host's stream multiplexer as the plugin's session reads
// them from the connection: streams opened, fed, credited, finished and
// reset, pings and go-away, in any order and cut anywhere. The session
// answers what it must, bridges what it accepts to local sockets, and ends
// cleanly when the host goes (or on a protocol fault) without leaving a
// stream or a thread behind.
//
// Input: the bytes the host sends, after which it closes the connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "fuzz_support.h"
#include "sdk/mux/session.h"

using namespace kv;
namespace mux = sdk::mux;

namespace {

int socketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds); }

// Reads what is waiting (the session's answers and bridged bytes) and
// reports whether the other end is closed.
bool drain(int fd) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  int conn[2];
  if (socketPair(conn) != 0) fuzz::Broken("socketpair failed");

  // Every stream the host opens is bridged to a local socket whose far end
  // this target holds, reads and closes at the end.
  std::vector<int> far_ends;
  mux::SessionOptions opts;
  opts.role = mux::Role::kServer;
  opts.keepalive_interval = std::chrono::hours(1);
  opts.max_streams = 8;
  opts.accept_stream = [&far_ends]() -> int {
    int pair[2];
    if (socketPair(pair) != 0) return -1;
    far_ends.push_back(pair[1]);  // only the session's thread appends, before the session ends
    return pair[0];
  };
  auto session = mux::Session::Start(conn[0], std::move(opts));
  if (!session) fuzz::Broken("the session does not start", session.error().Message());

  std::string_view rest = fuzz::Text(data, size);
  while (!rest.empty()) {
    const ssize_t n = ::send(conn[1], rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      drain(conn[1]);
      pollfd p{conn[1], POLLOUT, 0};
      ::poll(&p, 1, 10);
    } else {
      break;  // the session ended the connection (a protocol fault)
    }
  }
  ::shutdown(conn[1], SHUT_WR);

  // The host is gone: the session must see it and end by itself.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool closed = false;
  while (!(*session)->Done() && std::chrono::steady_clock::now() < limit) {
    closed = drain(conn[1]) || closed;
    pollfd p{conn[1], POLLIN, 0};
    ::poll(&p, 1, 5);
  }
  fuzz::Check((*session)->Done(), "the session does not end when the host closes the connection");
  (*session)->Wait();
  closed = drain(conn[1]) || closed;
  fuzz::Check(closed, "the ended session keeps the connection open");
  for (int fd : far_ends) {
    fuzz::Check(drain(fd), "a stream's local socket stays open after the session ended");
    ::close(fd);
  }
  session->reset();
  ::close(conn[1]);
  return 0;
}
