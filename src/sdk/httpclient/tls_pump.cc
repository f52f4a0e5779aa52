#include "sdk/httpclient/tls_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace kv::sdk::httpclient {

namespace {

constexpr size_t kChunk = 16 * 1024;

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One relay between the local end of the pair and the TLS connection.
class Pump {
 public:
  Pump(SSL* ssl, int remote, int local) : ssl_(ssl), remote_(remote), local_(local) {}
  ~Pump() {
    SSL_free(ssl_);
    ::close(remote_);
    ::close(local_);
    ERR_clear_error();
  }

  void Run() {
    for (;;) {
      bool progress = true;
      while (progress) {
        progress = false;
        if (!step(progress)) return finish();
      }
      if (local_eof_ && up_.empty()) return finish();  // the consumer closed: nothing left to send
      if (remote_eof_ && down_.empty()) return finish();  // the server closed and all of it was delivered

      pollfd fds[2] = {{local_, 0, 0}, {remote_, 0, 0}};
      if (!local_eof_ && up_.empty()) fds[0].events |= POLLIN;
      if (!down_.empty()) fds[0].events |= POLLOUT;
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
      const int n = SSL_write(ssl_, up_.data(), static_cast<int>(up_.size()));
      if (n > 0) {
        up_.erase(0, static_cast<size_t>(n));
        progress = true;
      } else {
        const int err = SSL_get_error(ssl_, n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        write_wants_ = err;
      }
    }
    if (!remote_eof_ && down_.empty()) {
      read_wants_ = 0;
      char buf[kChunk];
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
    }
    if (!down_.empty()) {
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
    if (!remote_eof_) SSL_shutdown(ssl_);  // best effort close_notify
    ::shutdown(local_, SHUT_RDWR);
  }

  SSL* ssl_;
  int remote_;
  int local_;
  std::string up_;    // from the consumer, not yet written to TLS
  std::string down_;  // from TLS, not yet delivered to the consumer
  bool local_eof_ = false;
  bool remote_eof_ = false;
  int read_wants_ = 0;
  int write_wants_ = 0;
};

}  // namespace

Result<int> StartTLSPump(SSL* ssl, int fd) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const std::string why = std::strerror(errno);
    SSL_free(ssl);
    ::close(fd);
    return Fail("socketpair: " + why);
  }
  setNonBlocking(fd);
  setNonBlocking(pair[1]);
  auto pump = std::make_unique<Pump>(ssl, fd, pair[1]);
  try {
    std::thread([pump = std::move(pump)] {
      // A write to a connection the far side closed must fail the write,
      // not end the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      pump->Run();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(pair[0]);
    return Fail(std::string("starting the TLS relay: ") + e.what());
  }
  return pair[0];
}

}  // namespace kv::sdk::httpclient
