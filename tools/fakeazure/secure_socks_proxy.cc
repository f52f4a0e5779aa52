/*
 * Accepts SOCKS5 clients on a loopback port, takes each through TLS, authentication and the
 * CONNECT request, and then copies bytes between client and target while recording them. Start
 * prepares the TLS context and the listening socket and launches the accept thread, which gives
 * each connection a worker thread running serve. A connection ends up either as a Tunnel or as a
 * line of refusal text, except that a failed relay start leaves both. Those lists and the worker
 * list are guarded by one mutex; the destructor stops and joins the threads before it frees what
 * they use.
 */
#include "fakeazure/secure_socks_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "fakeazure/certs.h"
#include "sdk/httpclient/tunnel_relay.h"

namespace kv::fakeazure {

namespace {

SSL_CTX* asCtx(void* p) { return static_cast<SSL_CTX*>(p); }

std::string lastSSLError() {
  // Takes the oldest queued error, usually the root cause, and empties the rest so that a later
  // failure on this thread does not report it. An empty queue means the peer simply went away.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The client side of the proxy before the tunnel stands: TLS or plain,
// blocking, bounded by the socket's receive time limit.
struct ClientStream {
  int fd = -1;
  // Null in plain mode, where read and write go straight to the descriptor. The struct frees and
  // closes nothing; serve does that.
  SSL* ssl = nullptr;

  // Fills exactly `len` bytes, looping over short reads, and fails on end of stream, error or time
  // limit. A length of zero succeeds without touching the socket, which an empty user name or
  // password relies on.
  bool read(uint8_t* out, size_t len) {
    while (len > 0) {
      const ssize_t n = ssl ? SSL_read(ssl, out, static_cast<int>(len)) : ::recv(fd, out, len, 0);
      if (n <= 0) return false;
      out += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  bool write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole test process.
      const ssize_t n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                            : ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

// Loopback targets only: tests never reach anything else.
bool loopbackAddress(const std::string& host, sockaddr_storage& out, socklen_t& len) {
  std::string h = host;
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Localhost names are mapped by hand and no resolver is asked, so any other host name fails both
  // address parses below and is refused.
  if (h == "localhost" || h.ends_with(".localhost")) h = "127.0.0.1";
  std::memset(&out, 0, sizeof out);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, h.c_str(), &a4->sin_addr) == 1) {
    // The top byte decides, so the whole 127 block counts as loopback, not just its first address.
    if ((ntohl(a4->sin_addr.s_addr) >> 24) != 127) return false;
    a4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) == 1 && IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) {
    a6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Relies on ss_family having been set by loopbackAddress, as the port sits in a different struct
// for each family.
void setPort(sockaddr_storage& addr, uint16_t port) {
  if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
}

// Ten bytes: version 5, the reply code, a reserved zero, address type 1 (IPv4), then four address
// and two port bytes left at zero. The brace list keeps the zeros, which a C string would end at.
std::string reply(int code) { return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0}; }

}  // namespace

Result<std::unique_ptr<SecureSocksProxy>> SecureSocksProxy::Start(Options options) {
  // From here on an early return destroys the proxy, and the destructor releases whatever was set
  // up so far.
  std::unique_ptr<SecureSocksProxy> p(new SecureSocksProxy());
  p->options_ = std::move(options);
  if (!p->options_.plain) {
    auto cert = IssueServerCertificate("secure-socks-proxy", {});
    if (!cert) return Fail(cert.error());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored before the checks so that the destructor frees the context when one of them fails.
    p->tls_ = ctx;
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cert->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Fail("secure socks proxy: loading the server certificate: " + lastSSLError());
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* bio = BIO_new_mem_buf(p->options_.client_ca_pem.data(), static_cast<int>(p->options_.client_ca_pem.size()));
    int added = 0;
    // Reads certificates until none is left, so a bundle of several CAs works. The store takes its
    // own reference, hence the X509_free on each.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
      ++added;
    }
    BIO_free(bio);
    // The loop ends by failing to find another certificate, which leaves an error in the queue;
    // left there, it would show up as the cause of a later failure on this thread.
    ERR_clear_error();
    if (added == 0) return Fail("secure socks proxy: no client CA certificate given");
    // A self-signed client certificate may be its own anchor.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // Both flags are needed: with SSL_VERIFY_PEER alone a client that sends no certificate would
    // still be let in.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }

  p->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is zero, so the kernel picks a free one; getsockname then writes it back
  // into `addr`.
  if (p->listen_fd_ < 0 || ::bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(p->listen_fd_, 64) != 0 || ::getsockname(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(std::string("secure socks proxy: listen: ") + std::strerror(errno));
  }
  p->port_ = ntohs(addr.sin_port);
  // The thread keeps the raw pointer. That holds because moving the unique_ptr does not move the
  // object, and the destructor joins the thread before the object goes away.
  SecureSocksProxy* self = p.get();
  p->accept_thread_ = std::thread([self] {
    while (!self->stopping_) {
      const int fd = ::accept4(self->listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (self->stopping_) return;
        continue;
      }
      // Finished workers stay in the list, still joinable, until the destructor joins them.
      std::lock_guard lock(self->mu_);
      self->workers_.emplace_back([self, fd] { self->serve(fd); });
    }
  });
  return p;
}

// The order matters: the flag is set before shutdown wakes the blocked accept, so the accept
// thread sees it and returns. Once that thread is joined no new worker can appear. The listening
// descriptor is closed after the join, so its number cannot be reused under a running accept, and
// the TLS context is freed when no worker needs it.
SecureSocksProxy::~SecureSocksProxy() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  // The workers are moved out under the lock but joined without it, because they take the same
  // mutex to record bytes and refusals; joining under the lock could deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (tls_) SSL_CTX_free(asCtx(tls_));
}

std::string SecureSocksProxy::Address() const { return "127.0.0.1:" + std::to_string(port_); }

const std::string& SecureSocksProxy::CAPem() const { return SharedTestCA().ca_pem; }

// Copies the tunnels themselves, not the shared pointers, so the result is a snapshot that traffic
// still flowing does not change.
std::vector<SecureSocksProxy::Tunnel> SecureSocksProxy::Tunnels() const {
  std::lock_guard lock(mu_);
  std::vector<Tunnel> out;
  for (const auto& t : tunnels_) out.push_back(*t);
  return out;
}

std::vector<std::string> SecureSocksProxy::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

void SecureSocksProxy::refuse(std::string why) {
  std::lock_guard lock(mu_);
  refusals_.push_back(std::move(why));
}

// Runs one connection from handshake to close on its own thread. Until the tunnel stands every
// failure goes through `fail`, which records the reason, frees the TLS state and closes the
// socket, so each use must return at once.
void SecureSocksProxy::serve(int fd) {
  // The handshake may not hang a worker.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ClientStream client{fd, nullptr};
  auto tunnel = std::make_shared<Tunnel>();
  auto fail = [&](std::string why) {
    refuse(std::move(why));
    if (client.ssl) SSL_free(client.ssl);
    ::close(fd);
  };

  if (tls_) {
    client.ssl = SSL_new(asCtx(tls_));
    SSL_set_fd(client.ssl, fd);
    if (SSL_accept(client.ssl) != 1) return fail("tls handshake: " + lastSSLError());
    // SSL_get1_peer_certificate hands over a reference of its own, which must be freed here.
    if (X509* peer = SSL_get1_peer_certificate(client.ssl)) {
      char name[256];
      X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
      tunnel->client_subject = name;
      X509_free(peer);
    }
  }

  uint8_t head[2];
  if (!client.read(head, 2) || head[0] != 5) return fail("bad greeting");
  // The greeting is the version, a count and that many method bytes, so head[1] gives the length
  // to read, at most 255.
  std::string methods(head[1], '\0');
  if (!client.read(reinterpret_cast<uint8_t*>(methods.data()), methods.size())) return fail("bad greeting");
  const bool need_auth = !options_.username.empty();
  // Method 2 is user name and password, 0 is no authentication. With a user name configured, a
  // client sending 5, 1, 0 offers only method 0, gets 5, 0xff back and is recorded as refused.
  const char method = need_auth ? 2 : 0;
  if (methods.find(method) == std::string::npos) {
    client.write(std::string{5, static_cast<char>(0xff)});
    return fail("no acceptable authentication method");
  }
  client.write(std::string{5, method});
  if (need_auth) {
    // The second byte is the length of the user name; the password's length follows the name, so
    // the two are read in turn.
    uint8_t ver_len[2];
    if (!client.read(ver_len, 2)) return fail("bad authentication");
    tunnel->username.resize(ver_len[1]);
    uint8_t plen = 0;
    if (!client.read(reinterpret_cast<uint8_t*>(tunnel->username.data()), ver_len[1]) || !client.read(&plen, 1)) {
      return fail("bad authentication");
    }
    tunnel->password.resize(plen);
    if (!client.read(reinterpret_cast<uint8_t*>(tunnel->password.data()), plen)) return fail("bad authentication");
    // The tunnel is not in the shared list yet, so this thread may still fill it in without the
    // lock.
    const bool ok = tunnel->username == options_.username && tunnel->password == options_.password;
    client.write(std::string{1, static_cast<char>(ok ? 0 : 1)});
    if (!ok) return fail("wrong user name or password");
  }

  uint8_t req[4];
  // The four bytes are version, command, a reserved byte and the address type. Command 1 is
  // CONNECT; the others end the connection without a reply.
  if (!client.read(req, 4) || req[0] != 5 || req[1] != 1) return fail("bad request");
  std::string host;
  if (req[3] == 1 || req[3] == 4) {
    uint8_t raw[16];
    // Type 1 carries 4 raw address bytes and type 4 carries 16. They are turned into text so that
    // numeric addresses and names take the same path below.
    const size_t n = req[3] == 1 ? 4 : 16;
    if (!client.read(raw, n)) return fail("bad request");
    char text[INET6_ADDRSTRLEN];
    inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, raw, text, sizeof text);
    host = text;
  } else if (req[3] == 3) {
    uint8_t n = 0;
    if (!client.read(&n, 1)) return fail("bad request");
    host.resize(n);
    if (!client.read(reinterpret_cast<uint8_t*>(host.data()), n)) return fail("bad request");
  } else {
    return fail("bad address type");
  }
  uint8_t port_bytes[2];
  if (!client.read(port_bytes, 2)) return fail("bad request");
  // The port comes high byte first: 0x01 0xBB is 1 * 256 + 187 = 443.
  const uint16_t port = static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  tunnel->target = host + ":" + std::to_string(port);
  // Comes before the address check and the connect, so a scripted refusal never contacts the
  // target but still records which one was asked for.
  if (options_.reply_code != 0) {
    client.write(reply(options_.reply_code));
    return fail("refused " + tunnel->target + " as scripted");
  }
  sockaddr_storage target{};
  socklen_t target_len = 0;
  if (!loopbackAddress(host, target, target_len)) {
    // In SOCKS5, reply 2 means not allowed by the rules and reply 5, used below, connection
    // refused.
    client.write(reply(2));
    return fail("refused non-loopback target " + tunnel->target);
  }
  setPort(target, port);
  const int up = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&target), target_len) != 0) {
    if (up >= 0) ::close(up);
    client.write(reply(5));
    return fail("connect to " + tunnel->target + " failed");
  }
  client.write(reply(0));
  {
    std::lock_guard lock(mu_);
    // From here other threads can read this tunnel through Tunnels(), so later changes to it need
    // the lock.
    tunnels_.push_back(tunnel);
  }

  // From here on the client's bytes are plain: through the TLS relay, or
  // the socket itself.
  timeval none{0, 0};
  // A zero time limit switches the handshake's limit off again; otherwise a tunnel quiet for five
  // seconds would be cut.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  int near = fd;
  if (client.ssl) {
    // After this call serve works with `near` and `up` alone; it no longer closes `fd` or frees
    // the TLS state itself.
    auto local = sdk::httpclient::StartSocketPairRelay({fd, client.ssl});
    if (!local) {
      ::close(up);
      return refuse(local.error().Message());
    }
    near = *local;
  }
  char buf[16384];
  while (!stopping_) {
    pollfd fds[2] = {{near, POLLIN, 0}, {up, POLLIN, 0}};
    // The 100 ms limit lets an idle tunnel notice `stopping_` soon, which the destructor's join
    // waits for.
    if (::poll(fds, 2, 100) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // A hang-up or error also sets revents; the recv below then returns zero or less and ends
      // the tunnel. The end of either side closes both.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      {
        // Recorded before it is passed on, so once a peer has received some bytes, Tunnels()
        // already shows them.
        std::lock_guard lock(mu_);
        (i == 0 ? tunnel->upstream : tunnel->downstream).append(buf, static_cast<size_t>(n));
      }
      const int to = i == 0 ? up : near;
      // send may take just part of the buffer, so the rest is sent from the offset reached.
      for (ssize_t off = 0; off < n && !done;) {
        const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) done = true;
        else off += w;
      }
    }
    if (done) break;
  }
  ::close(up);
  ::close(near);
}

}  // namespace kv::fakeazure
