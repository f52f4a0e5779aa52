/*
 * Opens tunnels through a SOCKS5 proxy. NewSecureSocksDialer parses the proxy address and loads
 * the TLS material once, so bad material fails there and not at the first dial. Dial then runs
 * connect (TCP, then TLS if configured) and socks5Handshake on one ProxyConn, with a single Budget
 * bounding the socket waits of both. Failures travel as DialError, whose code labels the duration
 * metric and whose error becomes the cause of the returned one. Socks5Connect runs just the SOCKS
 * part on a socket that stays the caller's.
 */
#include "sdk/httpclient/secure_socks_dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "sdk/httpclient/tunnel_relay.h"

namespace kv::sdk::httpclient {

namespace {

using Clock = std::chrono::steady_clock;
// Longest single poll in Budget::Wait. The context is checked between polls, so this bounds how
// late a cancel is noticed during a wait.
constexpr auto kPollStep = std::chrono::milliseconds(25);
constexpr size_t kMaxPEMFile = 1 << 20;

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so leftovers
// cannot mislead a later SSL_get_error. It consumes what it reports: a second call for the same
// failure gives "unknown error".
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A PEM text given inline, else the content of the file named.
Result<std::string> pemFrom(const std::string& inline_pem, const std::string& path, std::string_view what) {
  if (!inline_pem.empty()) return inline_pem;
  // Neither source set is not an error here; the empty text lets the caller decide what a missing
  // PEM means.
  if (path.empty()) return std::string();
  auto content = base::ReadFileUpTo(path, kMaxPEMFile);
  if (!content) return Fail(Error::Wrap("reading the secure socks proxy " + std::string(what), content.error()));
  return *content;
}

// Reads certificates in order until a read fails, which is also how the end of the text shows up,
// hence the cleared error queue. An empty result means that no certificate was read. The caller
// owns the returned pointers and must free them or hand them on.
std::vector<X509*> readCertificates(const std::string& pem) {
  std::vector<X509*> out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.push_back(x);
  }
  ERR_clear_error();
  return out;
}

// host and port of "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
  // The last colon splits, so the colons inside a bracketed IPv6 host stay with the host.
  // "proxy:1080" gives "proxy" and "1080"; "proxy:" has no port and is refused.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Catches ":1080" and also "[]:1080", whose host is empty once the brackets are gone.
  if (host.empty()) return std::nullopt;
  return std::make_pair(host, address.substr(colon + 1));
}

bool isIPAddress(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Texts for the reply codes of RFC 1928. The caller has already handled 0, which means success.
const char* replyText(int code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code";
  }
}

// A dial failure and the metric code it is counted under.
struct DialError {
  Error error;
  // "dial_error", "auth_failed" or the proxy's reply code in decimal; used as a metric label.
  std::string code;
};

// Marks the failure as a network operation whatever other facts are passed, and files it under
// "dial_error".
DialError ioError(std::string message, ErrorFacts facts = {}) {
  facts.network_op = true;
  return {Error::WithFacts(std::move(message), facts), "dial_error"};
}

// The time left for one dial: the dialer's limit and the call's context.
class Budget {
 public:
  // The earlier of the two deadlines wins: a limit of 10 s with a context that ends in 3 s gives 3
  // s. It is fixed here, so time spent in one step is gone for the next. With neither set, waiting
  // ends on readiness, a poll error or a cancelled context. The context is held by reference and
  // must outlive the budget.
  Budget(const Context& ctx, std::chrono::nanoseconds limit) : ctx_(ctx) {
    if (limit > std::chrono::nanoseconds(0)) deadline_ = Clock::now() + limit;
    if (auto d = ctx.Deadline(); d && (!deadline_ || *d < *deadline_)) deadline_ = *d;
  }

  // Waits until `fd` is ready for `events`.
  std::optional<DialError> Wait(int fd, short events) const {
    for (;;) {
      // Checked before the deadline, so a cancelled call reports the context's own error, kept as
      // the cause, rather than a plain time-out.
      if (Error e = ctx_.Err()) return DialError{Error::WithFacts(e.Message(), ErrorFacts{.network_op = true}, e), "dial_error"};
      auto step = kPollStep;
      if (deadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left <= std::chrono::milliseconds(0)) return ioError("i/o timeout", ErrorFacts{.timeout = true});
        // With 40 ms left the first poll lasts up to 25 ms and the next about 15 ms. A rest below
        // one millisecond is cut to 0 above and counts as timed out.
        step = std::min(step, left);
      }
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, step.count())));
      // Errors and hang-ups also make poll return a positive count. They are passed on as ready,
      // and the caller's next socket call reports what went wrong.
      if (n > 0) return std::nullopt;
      if (n < 0 && errno != EINTR) return ioError(std::string("poll: ") + std::strerror(errno));
    }
  }

 private:
  const Context& ctx_;
  std::optional<Clock::time_point> deadline_;
};

// The connection to the proxy: plain or TLS, read and written in whole
// messages within the dial's budget.
struct ProxyConn {
  // Owned: the destructor closes it unless it has been set back to -1.
  int fd = -1;
  SSL* ssl = nullptr;

  ~ProxyConn() {
    // SSL_set_fd does not give the descriptor to the SSL object, so freeing the one does not close
    // the other and both steps are needed.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Tries to write first and waits only when no bytes were taken, dropping the sent prefix after
  // each partial write. Empty data succeeds at once.
  std::optional<DialError> writeAll(std::string_view data, const Budget& budget) {
    while (!data.empty()) {
      ssize_t n;
      short wait_for = POLLOUT;
      if (ssl) {
        n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) {
          const int err = SSL_get_error(ssl, static_cast<int>(n));
          // TLS may have to read before it can go on writing, so the event to wait for comes from
          // SSL_get_error and not from the direction of the call.
          if (err == SSL_ERROR_WANT_READ) wait_for = POLLIN;
          else if (err != SSL_ERROR_WANT_WRITE) {
            // A proxy that refused our certificate after the handshake has
            // sent its alert and closed: the alert says more than the write.
            const std::string why = opensslError();
            char probe;
            // The reason for the failed write was fetched before this read, which also emptied the
            // error queue, so the check below judges this read alone.
            const int rn = SSL_read(ssl, &probe, 1);
            if (rn <= 0 && SSL_get_error(ssl, rn) == SSL_ERROR_SSL) return ioError("tls: " + opensslError());
            return ioError("write: " + why);
          }
        }
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE. SSL_write takes no such
        // flag, which is why callers also hold a SigpipeGuard.
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return ioError(std::string("write: ") + std::strerror(errno), ErrorFacts{.sys_errno = errno});
        }
      }
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      // EINTR lands here too: if the socket is still writable the wait returns at once, after
      // checking the context and the deadline.
      if (auto e = budget.Wait(fd, wait_for)) return e;
    }
    return std::nullopt;
  }

  // Reads exactly `len` bytes into `out`, which must have room for them. Asking for no more than
  // the SOCKS messages hold matters: bytes that follow the last reply belong to the tunnel and
  // must stay unread for its user.
  std::optional<DialError> readFull(uint8_t* out, size_t len, const Budget& budget) {
    while (len > 0) {
      ssize_t n;
      short wait_for = POLLIN;
      if (ssl) {
        n = SSL_read(ssl, out, static_cast<int>(len));
        if (n <= 0) {
          const int err = SSL_get_error(ssl, static_cast<int>(n));
          if (err == SSL_ERROR_WANT_WRITE) {
            wait_for = POLLOUT;
          } else if (err == SSL_ERROR_SSL) {
            // With TLS 1.3 the proxy judges the client certificate after the
            // handshake: its refusal arrives as an alert on the first read.
            return ioError("tls: " + opensslError());
          } else if (err != SSL_ERROR_WANT_READ) {
            // A clean TLS close and a dropped connection are both reported as EOF, since either
            // way the message is incomplete.
            return ioError("unexpected EOF", ErrorFacts{.eof = true});
          }
        }
      } else {
        n = ::recv(fd, out, len, 0);
        if (n == 0) return ioError("unexpected EOF", ErrorFacts{.eof = true});
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return ioError(std::string("read: ") + std::strerror(errno), ErrorFacts{.sys_errno = errno});
        }
      }
      if (n > 0) {
        out += n;
        len -= static_cast<size_t>(n);
        continue;
      }
      if (auto e = budget.Wait(fd, wait_for)) return e;
    }
    return std::nullopt;
  }
};

// Blocks SIGPIPE in the calling thread while it writes to the proxy (a
// closed connection must fail the write, not end the process) and drops a
// SIGPIPE raised meanwhile before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    // The caller had SIGPIPE blocked already: the mask is right as it stands, and a pending signal
    // may be the caller's, so it is not consumed.
    if (sigismember(&old_, SIGPIPE)) return;
    const timespec zero{0, 0};
    // The zero time-out makes this a check without waiting: it takes a pending SIGPIPE and ends
    // when none is left. Restoring the mask first would deliver the signal.
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// SOCKS5 (RFC 1928) with user name and password (RFC 1929) when the
// proxy asks for them, then CONNECT with the host name as given, so the
// proxy resolves it.
std::optional<DialError> socks5Handshake(ProxyConn& conn, const Budget& budget, const std::string& username,
                                      const std::string& password, const std::string& host,
                                      const std::string& port) {
  const bool with_auth = !username.empty();
  // Version, number of methods, then the methods: 0 is no authentication, 2 is user name and
  // password. The explicit lengths are needed because the literals contain a zero byte, at which a
  // plain string conversion would stop.
  std::string greeting = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto e = conn.writeAll(greeting, budget)) return e;
  uint8_t choice[2];
  if (auto e = conn.readFull(choice, 2, budget)) return e;
  if (choice[0] != 5) return ioError("unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == 0xff) return DialError{Error::New("no acceptable authentication methods"), "auth_failed"};
  // Credentials are sent only if they were offered and the proxy chose them. If it picks method 0
  // they are never sent; if it picks 2 without an offer, the branch below rejects that as
  // unsupported.
  if (choice[1] == 2 && with_auth) {
    // Each length travels in a single byte, so 255 is the most it can express.
    if (username.size() > 255 || password.size() > 255) {
      return DialError{Error::New("invalid username/password"), "auth_failed"};
    }
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(username.size());
    auth += username;
    auth += static_cast<char>(password.size());
    auth += password;
    if (auto e = conn.writeAll(auth, budget)) return e;
    uint8_t status[2];
    if (auto e = conn.readFull(status, 2, budget)) return e;
    if (status[1] != 0) return DialError{Error::New("username/password authentication failed"), "auth_failed"};
  } else if (choice[1] != 0) {
    return ioError("unsupported authentication method " + std::to_string(choice[1]));
  }

  char* end = nullptr;
  const long port_number = std::strtol(port.c_str(), &end, 10);
  // The whole text must be a number that fits two bytes: "80a" stops at the a and fails, and so
  // does 65536.
  if (port.empty() || *end != '\0' || port_number < 0 || port_number > 65535) {
    return DialError{Error::New("invalid port " + port), "dial_error"};
  }
  std::string req("\x05\x01\x00", 3);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req += '\x01';
    // inet_pton already stores the address in network byte order, so its bytes are copied
    // unchanged.
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    // The name is preceded by a one-byte length, which limits it to 255 bytes.
    if (host.empty() || host.size() > 255) return DialError{Error::New("invalid host name " + host), "dial_error"};
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // High byte first: 8080 is 0x1F90 and goes out as 0x1F, 0x90.
  req += static_cast<char>(port_number >> 8);
  req += static_cast<char>(port_number & 0xff);
  if (auto e = conn.writeAll(req, budget)) return e;

  uint8_t head[4];
  if (auto e = conn.readFull(head, 4, budget)) return e;
  if (head[0] != 5) return ioError("unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) {
    // The reply code itself becomes the metric code: a refused connection is counted under "5",
    // not "dial_error".
    return DialError{Error::WithFacts(std::string("unknown error ") + replyText(head[1]), ErrorFacts{.network_op = true}),
                     std::to_string(head[1])};
  }
  // The bound address is not used but must be read to its end, or its bytes would appear as the
  // first data of the tunnel. An IPv4 reply leaves 2 + 4 = 6 bytes and an IPv6 reply 18. A name
  // adds up to 255, so at most 257 bytes go into `bound`.
  size_t rest = 2;  // the bound port
  switch (head[3]) {
    case 1: rest += 4; break;
    case 4: rest += 16; break;
    case 3: {
      uint8_t len = 0;
      if (auto e = conn.readFull(&len, 1, budget)) return e;
      rest += len;
      break;
    }
    default: return ioError("unknown address type " + std::to_string(head[3]));
  }
  uint8_t bound[260];
  if (auto e = conn.readFull(bound, rest, budget)) return e;
  return std::nullopt;
}

class SecureSocksDialer : public Dialer {
 public:
  SecureSocksDialer(ProxyOptions options, std::string proxy_host, std::string proxy_port,
                    std::unique_ptr<SSL_CTX, SSLCtxFree> tls, std::string datasource, std::string datasource_type)
      : options_(std::move(options)),
        proxy_host_(std::move(proxy_host)),
        proxy_port_(std::move(proxy_port)),
        tls_(std::move(tls)),
        datasource_(std::move(datasource)),
        datasource_type_(std::move(datasource_type)) {}

  Result<TunnelEnd> Dial(const Context& ctx, const std::string& host, const std::string& port) override {
    const auto started = Clock::now();
    // Declared before `conn` and so destroyed after it: SIGPIPE stays blocked until the connection
    // has been released.
    SigpipeGuard sigpipe;
    Budget budget(ctx, options_.Timeout);
    ProxyConn conn;
    std::optional<DialError> failure = connect(conn, budget);
    if (!failure) failure = socks5Handshake(conn, budget, options_.Username, options_.Password, host, port);
    std::string code = failure ? failure->code : "0";
    // Observed before the outcome is examined, so failed dials are timed as well as successful
    // ones.
    SecureSocksRequestsDuration()
        .WithLabelValues({code, datasource_, datasource_type_})
        .Observe(std::chrono::duration<double>(Clock::now() - started).count());
    if (failure) {
      const Error& cause = failure->error;
      // Facts such as a time-out or an errno are carried over to the wrapping error so that
      // callers can still classify it. Authentication failures carry none and are marked as
      // network operations here.
      ErrorFacts facts = cause.Facts() ? *cause.Facts() : ErrorFacts{.network_op = true};
      return Fail(Error::WithFacts("socks connect tcp " + options_.ClientCfg.ProxyAddress + "->" + host + ":" + port +
                                       ": " + cause.Message(),
                                   facts, cause));
    }
    // Ownership moves to the returned TunnelEnd. Resetting both members keeps the destructor of
    // `conn` from closing the tunnel; `ssl` is null when the proxy is reached over plain TCP.
    return TunnelEnd{std::exchange(conn.fd, -1), std::exchange(conn.ssl, nullptr)};
  }

 private:
  // TCP to the proxy, then TLS unless the host allows plain connections.
  std::optional<DialError> connect(ProxyConn& conn, const Budget& budget) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(proxy_host_.c_str(), proxy_port_.c_str(), &hints, &found); rc != 0) {
      return ioError("dial tcp " + options_.ClientCfg.ProxyAddress + ": lookup " + proxy_host_ + ": " + gai_strerror(rc),
                     ErrorFacts{.dns_not_found = rc == EAI_NONAME});
    }
    std::optional<DialError> last;
    for (addrinfo* a = found; a; a = a->ai_next) {
      // Non-blocking from the start, so that connect returns at once and the budget bounds the
      // wait. The descriptor is still non-blocking when Dial hands it on.
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        if (auto e = budget.Wait(fd, POLLOUT)) {
          ::close(fd);
          last = e;
          if (e->error.Facts() && !e->error.Facts()->sys_errno) break;  // time-out or cancel: no other address
          continue;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // The socket becomes writable when the attempt ends, whether it worked or not; SO_ERROR
        // tells which. The result goes into errno so that the check below treats immediate and
        // delayed failures alike.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        errno = so_error;
        rc = so_error == 0 ? 0 : -1;
      }
      if (rc != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        last = ioError("dial tcp " + options_.ClientCfg.ProxyAddress + ": connect: " + std::strerror(e),
                       ErrorFacts{.sys_errno = e});
        continue;
      }
      conn.fd = fd;
      break;
    }
    ::freeaddrinfo(found);
    // When several addresses fail, the error of the last one recorded is reported. None is
    // recorded if no socket could be created.
    if (conn.fd < 0) return last ? *last : ioError("dial tcp " + options_.ClientCfg.ProxyAddress + ": no address");

    const int one = 1;
    // The handshake consists of small messages that each wait for an answer; this sends them
    // without Nagle's delay.
    setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options_.KeepAlive > std::chrono::nanoseconds(0)) {
      // The socket options take whole seconds and need at least 1: 500 ms is cut to 0 and raised
      // to 1, and 90 s stays 90. A KeepAlive of zero or less skips the block.
      const int secs = static_cast<int>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(options_.KeepAlive).count()));
      setsockopt(conn.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(conn.fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(conn.fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    if (!tls_) return std::nullopt;

    conn.ssl = SSL_new(tls_.get());
    if (!conn.ssl) return ioError("tls: " + opensslError());
    SSL_set_fd(conn.ssl, conn.fd);
    // Lets SSL_write accept part of the data, which writeAll handles by advancing, and lets a
    // retry pass a different buffer address. The modes stay with the object when Dial hands it on.
    SSL_set_mode(conn.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const std::string& name = options_.ClientCfg.ServerName.empty() ? proxy_host_ : options_.ClientCfg.ServerName;
    // An IP address is matched against the certificate's IP entries and sends no server name,
    // since that extension carries host names only.
    if (isIPAddress(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn.ssl), name.c_str());
    } else {
      // Two separate jobs: this tells the proxy which certificate to present, and the next call
      // makes verification compare the name. Without the latter, a certificate valid for another
      // host would pass.
      SSL_set_tlsext_host_name(conn.ssl, name.c_str());
      SSL_set1_host(conn.ssl, name.c_str());
    }
    for (;;) {
      // On a non-blocking socket the handshake takes several calls; each one resumes where the
      // last stopped once the socket is ready in the direction asked for.
      const int rc = SSL_connect(conn.ssl);
      if (rc == 1) return std::nullopt;
      const int err = SSL_get_error(conn.ssl, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto e = budget.Wait(conn.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return e;
        continue;
      }
      // Looked at before the general error so that a rejected certificate is reported with its
      // reason and the tls_verification fact.
      if (const long v = SSL_get_verify_result(conn.ssl); v != X509_V_OK) {
        ERR_clear_error();
        return ioError(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v),
                       ErrorFacts{.tls_verification = true});
      }
      return ioError("tls: handshake with the proxy failed: " + opensslError());
    }
  }

  ProxyOptions options_;
  std::string proxy_host_;
  std::string proxy_port_;
  std::unique_ptr<SSL_CTX, SSLCtxFree> tls_;  // null: plain TCP to the proxy
  std::string datasource_;
  std::string datasource_type_;
};

// The TLS context for the proxy: its roots (else the system's), the client
// certificate and key, TLS 1.2 at least, and the peer always verified.
Result<std::unique_ptr<SSL_CTX, SSLCtxFree>> proxyTLSContext(const config::ClientCfg& cfg) {
  std::unique_ptr<SSL_CTX, SSLCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("secure socks proxy: creating the TLS context: " + opensslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With no callback, OpenSSL's own verdict stands and a certificate that fails verification ends
  // the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  // Inline texts and files are combined. Once there is one root, the system's are not loaded.
  std::vector<std::string> roots = cfg.RootCAsVals;
  for (const auto& path : cfg.RootCAs) {
    if (path.empty()) continue;
    auto pem = pemFrom("", path, "root CA certificate");
    if (!pem) return Fail(pem.error());
    roots.push_back(std::move(*pem));
  }
  if (roots.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const auto& pem : roots) {
      auto certs = readCertificates(pem);
      // Every entry must yield a certificate; one unreadable root fails the whole setup instead of
      // being skipped.
      if (certs.empty()) return Fail("secure socks proxy: failed to parse the root CA certificate");
      for (X509* x : certs) {
        X509_STORE_add_cert(store, x);
        // The store holds its own reference, so ours is released here.
        X509_free(x);
      }
    }
    ERR_clear_error();
  }

  auto cert_pem = pemFrom(cfg.ClientCertVal, cfg.ClientCert, "client certificate");
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = pemFrom(cfg.ClientKeyVal, cfg.ClientKey, "client key");
  if (!key_pem) return Fail(key_pem.error());
  // One of the two is enough to require both: a certificate without a key fails, and so does a key
  // without a certificate. With neither, no client certificate is presented.
  if (!cert_pem->empty() || !key_pem->empty()) {
    auto certs = readCertificates(*cert_pem);
    if (certs.empty()) return Fail("secure socks proxy: failed to find any PEM data in the client certificate");
    const bool used = SSL_CTX_use_certificate(ctx.get(), certs.front()) == 1;
    X509_free(certs.front());
    // The first certificate is the client's own and the rest are its chain. The "add0" call takes
    // over our reference, so these are not freed here, unlike the first, of which the context took
    // its own.
    for (size_t i = 1; i < certs.size(); ++i) SSL_CTX_add0_chain_cert(ctx.get(), certs[i]);
    // Tested after the loop so that the remaining certificates have been handed over before
    // returning.
    if (!used) return Fail("secure socks proxy: loading the client certificate: " + opensslError());
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key) {
      ERR_clear_error();
      return Fail("secure socks proxy: failed to find any PEM data in the client key");
    }
    const bool key_used = SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
    EVP_PKEY_free(key);
    if (!key_used || SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      return Fail("secure socks proxy: the client key does not match the client certificate");
    }
  }
  return ctx;
}

}  // namespace

Socks5Outcome Socks5Connect(const Context& ctx, int fd, std::chrono::nanoseconds limit, const std::string& username,
                            const std::string& password, const std::string& host, const std::string& port) {
  SigpipeGuard sigpipe;
  Budget budget(ctx, limit);
  ProxyConn conn;
  // Borrowed for the exchange. It must be taken back out before `conn` is destroyed, on success
  // and failure alike, or the caller's socket would be closed.
  conn.fd = fd;
  std::optional<DialError> failure = socks5Handshake(conn, budget, username, password, host, port);
  conn.fd = -1;  // the caller's
  if (!failure) return {Error(), "0"};
  return {failure->error, failure->code};
}

metrics::HistogramVec& SecureSocksRequestsDuration() {
  // Registered on first use; the static makes later calls, from any thread, return the same
  // histogram.
  static metrics::HistogramVec& h = [&]() -> metrics::HistogramVec& {
    metrics::Opts o;
    o.namespace_ = "korvane";
    o.name = "secure_socks_requests_duration";
    o.help = "Duration of requests to the secure socks proxy";
    return metrics::Registry::Default().Histograms(o, {"code", "datasource", "datasource_type"});
  }();
  return h;
}

Result<DialerPtr> NewSecureSocksDialer(const ProxyOptions& options, const std::map<std::string, std::string>& labels) {
  if (!options.Enabled) return Fail("proxy not enabled");
  auto address = splitHostPort(options.ClientCfg.ProxyAddress);
  if (!address) {
    return Fail("secure socks proxy: invalid proxy address " + base::Quote(options.ClientCfg.ProxyAddress) +
                ", want host:port");
  }
  std::unique_ptr<SSL_CTX, SSLCtxFree> tls;
  // With AllowInsecure the certificate settings are not even read, and the null context tells
  // connect to skip TLS.
  if (!options.ClientCfg.AllowInsecure) {
    auto ctx = proxyTLSContext(options.ClientCfg);
    if (!ctx) return Fail(ctx.error());
    tls = std::move(*ctx);
  }
  auto label = [&](const char* key) {
    auto it = labels.find(key);
    // A missing label becomes an empty metric label and does not fail the construction.
    return it == labels.end() ? std::string() : it->second;
  };
  return std::make_shared<SecureSocksDialer>(options, address->first, address->second, std::move(tls),
                                             label("datasource_name"), label("datasource_type"));
}

}  // namespace kv::sdk::httpclient
