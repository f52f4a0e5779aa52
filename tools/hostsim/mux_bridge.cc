/*
 * Carries several gRPC connections over one connection to the plugin. Start opens the multiplexer
 * session and a local socket in a temporary directory, and a thread turns each connection accepted
 * there into a new stream. The destructor wakes that thread through a pipe and joins it before it
 * frees what the thread uses.
 */
#include "hostsim/mux_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sdk/mux/listener.h"

namespace hostsim {

namespace mux = kv::sdk::mux;

kv::Result<std::unique_ptr<MuxBridge>> MuxBridge::Start(const std::string& plugin_socket) {
  std::unique_ptr<MuxBridge> b(new MuxBridge());
  const int conn = mux::DialUnix(plugin_socket);
  if (conn < 0) return kv::Fail("cannot connect to the plugin at " + plugin_socket + ": " + std::strerror(errno));
  mux::SessionOptions opts;
  opts.role = mux::Role::kClient;
  auto session = mux::Session::Start(conn, opts);
  if (!session) return kv::Fail(session.error());
  b->session_ = std::move(*session);

  std::string tmpl = (std::filesystem::temp_directory_path() / "hostsim-mux-XXXXXX").string();
  // mkdtemp rewrites the X characters in place, so `tmpl` is the real path afterwards.
  if (!::mkdtemp(tmpl.data())) return kv::Fail(std::string("creating a bridge directory: ") + std::strerror(errno));
  b->dir_ = tmpl;
  b->local_path_ = b->dir_ + "/bridge.sock";
  auto fd = mux::ListenUnix(b->local_path_);
  if (!fd) return kv::Fail(fd.error());
  b->listen_fd_ = *fd;
  if (::pipe2(b->wake_, O_CLOEXEC) != 0) return kv::Fail(std::string("pipe: ") + std::strerror(errno));
  // Moving the unique_ptr to the caller leaves the object where it is, so this pointer holds until
  // the destructor has joined the thread.
  MuxBridge* self = b.get();
  b->thread_ = std::thread([self] {
    for (;;) {
      pollfd fds[2] = {{self->wake_[0], POLLIN, 0}, {self->listen_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is looked at first, so a stop wins over a waiting connection.
      if (fds[0].revents) return;
      const int local = ::accept4(self->listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (local >= 0) self->session_->OpenStream(local);
    }
  });
  return b;
}

MuxBridge::~MuxBridge() {
  // Start's early returns also end up here, so each resource is tested before it is released.
  if (wake_[1] >= 0) {
    const char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (session_) session_->Close();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace hostsim
