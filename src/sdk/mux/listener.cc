/*
 * Accepts connections on a Unix socket and turns each into a server-side session whose streams are
 * dialed to a backend socket. One thread waits on the listening socket and on a pipe; a byte in
 * the pipe ends it. `mu_` guards the session list and the closed flag, which that thread shares
 * with Close.
 */
#include "sdk/mux/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv::sdk::mux {

namespace {

bool unixAddress(const std::string& path, sockaddr_un* addr) {
  // A path that exactly fills sun_path is refused too, as one byte is needed for the ending NUL,
  // which the zeroed struct supplies.
  if (path.size() >= sizeof addr->sun_path) return false;
  *addr = {};
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

int DialUnix(const std::string& path) {
  sockaddr_un addr;
  if (!unixAddress(path, &addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<int> ListenUnix(const std::string& path) {
  auto failed = [&](int err) {
    return Fail(Error::WithFacts("listen unix " + path + ": " + std::strerror(err), ErrorFacts{.sys_errno = err}));
  };
  sockaddr_un addr;
  if (!unixAddress(path, &addr)) return failed(ENAMETOOLONG);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // close may change errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  return fd;
}

Result<std::unique_ptr<Listener>> Listener::Start(const std::string& socket_path, std::string backend_path,
                                                  SessionOptions opts) {
  std::unique_ptr<Listener> l(new Listener());
  l->socket_path_ = socket_path;
  l->backend_path_ = std::move(backend_path);
  l->opts_ = std::move(opts);
  l->opts_.role = Role::kServer;
  const std::string backend = l->backend_path_;
  // Replaces any callback in the caller's options. The path is captured by value, so the callback
  // does not depend on the Listener.
  l->opts_.accept_stream = [backend] { return DialUnix(backend); };
  auto fd = ListenUnix(socket_path);
  if (!fd) return Fail(fd.error());
  l->listen_fd_ = *fd;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(l->listen_fd_);
    ::unlink(socket_path.c_str());
    return Fail(Error::New(std::string("pipe: ") + std::strerror(err)));
  }
  l->wake_read_ = wake[0];
  l->wake_write_ = wake[1];
  l->thread_ = std::thread([self = l.get()] { self->acceptLoop(); });
  return l;
}

void Listener::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{wake_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    auto session = Session::Start(conn, opts_);
    if (!session) continue;
    std::lock_guard lock(mu_);
    // Close may have begun while the session was starting. Returning destroys `lock` before
    // `session`, so the session's own shutdown runs without the mutex.
    if (closed_) return;  // the session ends with the Listener
    std::erase_if(sessions_, [](const auto& s) { return s->Done(); });
    sessions_.push_back(std::move(*session));
  }
}

void Listener::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  const char c = 1;
  (void)!::write(wake_write_, &c, 1);
  // The accept thread must be gone before its socket is closed, or it could poll a reused
  // descriptor number; after the join no session can be added either.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  std::vector<std::unique_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) s->Close();
}

Listener::~Listener() {
  Close();
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

}  // namespace kv::sdk::mux
