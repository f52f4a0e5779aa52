/*
 * Carries bytes both ways between an already opened tunnel, TLS or plain, and an ordinary local
 * socket, so that code which only knows plain sockets can use the tunnel. Two entry points differ
 * in how the consumer gets its end: one hands back half of a connected socket pair, the other a
 * bound loopback socket that the consumer still has to connect. Both give the tunnel to a Pump on
 * a detached thread, which loops over non-blocking reads and writes and sleeps in poll when
 * neither side can move. The Pump owns its descriptors, so the tunnel is closed whichever way the
 * relay ends.
 */
#include "sdk/httpclient/tunnel_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace kv::sdk::httpclient {

namespace {

// Equals the largest plaintext of one TLS record, and bounds what is buffered in each direction.
constexpr size_t kChunk = 16 * 1024;

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One relay between a plain local socket and the tunnel.
class Pump {
 public:
  // Takes ownership of the tunnel and of `local`; -1 means that Accept supplies the local socket
  // later.
  Pump(TunnelEnd tunnel, int local) : ssl_(tunnel.ssl), remote_(tunnel.fd), local_(local) {}
  ~Pump() {
    if (ssl_) SSL_free(ssl_);
    ::close(remote_);
    if (local_ >= 0) ::close(local_);
    // OpenSSL's error queue belongs to the thread, and SSL_get_error consults it, so leftovers
    // here could distort later TLS calls on the same thread.
    ERR_clear_error();
  }

  // Takes the one connection expected on `listener` (closing the listener),
  // refusing any other; false when none came in time.
  bool Accept(int listener, uint16_t peer_port, std::chrono::milliseconds limit) {
    // One deadline covers all attempts, so refused connections do not extend the wait: with a
    // limit of 5000 ms and a stranger at 2000 ms, about 3000 ms remain.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == peer_port &&
          ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK) {
        local_ = fd;
        break;
      }
      ::close(fd);  // not the consumer's socket
    }
    ::close(listener);
    return local_ >= 0;
  }

  void Run() {
    for (;;) {
      bool progress = true;
      while (progress) {
        progress = false;
        if (!step(progress)) return finish();
      }
      // A half-close by the consumer ends the relay too, so it must keep its sending side open
      // while it waits for an answer.
      if (local_eof_ && up_.empty()) return finish();  // the consumer closed: nothing left to send
      if (remote_eof_ && down_.empty()) return finish();  // the server closed and all of it was delivered

      pollfd fds[2] = {{local_, 0, 0}, {remote_, 0, 0}};
      // A side is polled for input only while its buffer is empty. A slow receiver thus holds back
      // the sender, and poll does not spin on data that there is no room to take.
      if (!local_eof_ && up_.empty()) fds[0].events |= POLLIN;
      if (!down_.empty()) fds[0].events |= POLLOUT;
      // TLS can need the opposite direction, for example a read that must first write, so the
      // wanted event comes from OpenSSL's answer and not from the operation.
      if (read_wants_ == SSL_ERROR_WANT_READ || write_wants_ == SSL_ERROR_WANT_READ) fds[1].events |= POLLIN;
      if (read_wants_ == SSL_ERROR_WANT_WRITE || write_wants_ == SSL_ERROR_WANT_WRITE) fds[1].events |= POLLOUT;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return finish();
      // Hang-ups show up as readable or as failing calls in the next step.
    }
  }

 private:
  // One pass over the four directions of work; false when the relay must end.
  bool step(bool& progress) {
    if (!local_eof_ && up_.empty()) {
      char buf[kChunk];
      const ssize_t n = ::recv(local_, buf, sizeof buf, 0);
      if (n > 0) {
        up_.assign(buf, static_cast<size_t>(n));
        progress = true;
      } else if (n == 0) {
        local_eof_ = true;
        progress = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    if (!up_.empty() && !remote_eof_) {
      write_wants_ = 0;
      if (ssl_) {
        // After a WANT result OpenSSL expects the same data again. That holds because up_ is
        // refilled only once it is empty.
        const int n = SSL_write(ssl_, up_.data(), static_cast<int>(up_.size()));
        if (n > 0) {
          up_.erase(0, static_cast<size_t>(n));
          progress = true;
        } else {
          const int err = SSL_get_error(ssl_, n);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
          write_wants_ = err;
        }
      } else {
        const ssize_t n = ::send(remote_, up_.data(), up_.size(), MSG_NOSIGNAL);
        if (n > 0) {
          up_.erase(0, static_cast<size_t>(n));
          progress = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          // Plain sockets borrow the OpenSSL codes, so Run builds its poll mask the same way for
          // both kinds of tunnel.
          write_wants_ = SSL_ERROR_WANT_WRITE;
        } else {
          return false;
        }
      }
    }
    if (!remote_eof_ && down_.empty()) {
      read_wants_ = 0;
      char buf[kChunk];
      if (ssl_) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          down_.assign(buf, static_cast<size_t>(n));
          progress = true;
        } else {
          const int err = SSL_get_error(ssl_, n);
          if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            read_wants_ = err;
          } else {
            // Closed by the far side, cleanly or not: what was read is
            // delivered, then the consumer sees the end.
            remote_eof_ = true;
            progress = true;
          }
        }
      } else {
        const ssize_t n = ::recv(remote_, buf, sizeof buf, 0);
        if (n > 0) {
          down_.assign(buf, static_cast<size_t>(n));
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          read_wants_ = SSL_ERROR_WANT_READ;
        } else {
          remote_eof_ = true;
          progress = true;
        }
      }
    }
    if (!down_.empty()) {
      // When the local socket is full, down_ keeps the rest and Run waits for POLLOUT.
      const ssize_t n = ::send(local_, down_.data(), down_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        down_.erase(0, static_cast<size_t>(n));
        progress = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  void finish() {
    // remote_eof_ also covers a failed SSL_read, after which SSL_shutdown must not be called.
    if (ssl_ && !remote_eof_) SSL_shutdown(ssl_);  // best effort close_notify
    ::shutdown(local_, SHUT_RDWR);
  }

  // Null for a plain tunnel, which is then read and written through remote_ directly.
  SSL* ssl_;
  int remote_;
  int local_;
  std::string up_;    // from the consumer, not yet written to TLS
  std::string down_;  // from TLS, not yet delivered to the consumer
  bool local_eof_ = false;
  bool remote_eof_ = false;
  // What the last tunnel read or write is waiting for: SSL_ERROR_WANT_READ, SSL_ERROR_WANT_WRITE,
  // or 0 for nothing.
  int read_wants_ = 0;
  int write_wants_ = 0;
};

// Runs `pump` in a detached thread, first taking its connection when
// `listener` is given.
Status runDetached(std::unique_ptr<Pump> pump, int listener = -1, uint16_t peer_port = 0,
                   std::chrono::milliseconds accept_limit = {}) {
  try {
    std::thread([pump = std::move(pump), listener, peer_port, accept_limit] {
      // A write to a connection the far side closed must fail the write,
      // not end the process.
      sigset_t pipe;
      // The plain sends pass MSG_NOSIGNAL, but OpenSSL's own socket writes do not. The mask
      // applies to this thread alone.
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      if (listener >= 0 && !pump->Accept(listener, peer_port, accept_limit)) return;
      pump->Run();
    }).detach();
  } catch (const std::system_error& e) {
    // The closure, and the Pump in it, is already destroyed here, so the tunnel is closed and
    // callers release only their own descriptors.
    return Fail(std::string("starting the tunnel relay: ") + e.what());
  }
  return {};
}

void closeTunnel(TunnelEnd& t) {
  if (t.ssl) SSL_free(t.ssl);
  if (t.fd >= 0) ::close(t.fd);
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Returns the consumer's end, already connected, in blocking mode and owned by the caller. The
// tunnel is consumed on failure as well.
Result<int> StartSocketPairRelay(TunnelEnd tunnel) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    // The text is taken before any close, which could overwrite errno.
    const std::string why = errnoText("socketpair");
    closeTunnel(tunnel);
    return Fail(why);
  }
  setNonBlocking(tunnel.fd);
  // Only the relay's end changes mode; step relies on EAGAIN to move on to the other direction.
  setNonBlocking(pair[1]);
  if (auto st = runDetached(std::make_unique<Pump>(tunnel, pair[1])); !st) {
    ::close(pair[0]);
    return Fail(st.error());
  }
  return pair[0];
}

// Returns a bound but unconnected socket owned by the caller, who must connect it to
// `listen_address` within `accept_limit`; otherwise the relay thread gives up and closes the
// tunnel.
Result<int> StartLoopbackRelay(TunnelEnd tunnel, sockaddr_in& listen_address, std::chrono::milliseconds accept_limit) {
  auto pump = std::make_unique<Pump>(tunnel, -1);  // owns the tunnel from here on
  setNonBlocking(tunnel.fd);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof loopback;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free one; getsockname then writes the real port into the
  // caller's address.
  listen_address = loopback;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&listen_address), sizeof listen_address) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&listen_address), &len) != 0) {
    const std::string why = errnoText("loopback hand-over: listen");
    if (listener >= 0) ::close(listener);
    return Fail(why);
  }
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in client_address = loopback;
  len = sizeof client_address;
  // Binding before the connect fixes the client's port early, so the relay thread can recognise
  // this socket among other local connections.
  if (client < 0 || ::bind(client, reinterpret_cast<sockaddr*>(&client_address), sizeof client_address) != 0 ||
      ::getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &len) != 0) {
    const std::string why = errnoText("loopback hand-over: bind");
    if (client >= 0) ::close(client);
    ::close(listener);
    return Fail(why);
  }
  // Once the thread runs, Accept closes the listener; it is closed here only if the thread did not
  // start.
  if (auto st = runDetached(std::move(pump), listener, ntohs(client_address.sin_port), accept_limit); !st) {
    ::close(client);
    ::close(listener);
    return Fail(st.error());
  }
  return client;
}

}  // namespace kv::sdk::httpclient
