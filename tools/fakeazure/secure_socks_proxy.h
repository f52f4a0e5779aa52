#pragma once
// A SOCKS5 proxy on loopback reached over TLS, as the host's secure SOCKS
// proxy is: it demands a client certificate signed by the CA it is given,
// checks the user name and password when told to, relays to loopback targets
// only, and records every tunnel with the bytes that passed through it.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kv::fakeazure {

class SecureSocksProxy {
 public:
  struct Options {
    // PEM of the CA (or self-signed certificate) that client certificates
    // must chain to. Required unless `plain`.
    std::string client_ca_pem;
    bool plain = false;        // plain TCP instead of TLS
    std::string username;      // when set, user name and password are required
    std::string password;
    int reply_code = 0;        // a SOCKS5 reply other than 0 refuses every CONNECT
  };

  // One CONNECT as the proxy saw it.
  struct Tunnel {
    std::string username;
    std::string password;
    std::string target;           // "host:port" as the client asked for it
    std::string client_subject;   // subject of the client certificate
    std::string upstream;         // bytes from the client to the target
    std::string downstream;       // bytes from the target to the client
  };

  static Result<std::unique_ptr<SecureSocksProxy>> Start(Options options);
  ~SecureSocksProxy();
  SecureSocksProxy(const SecureSocksProxy&) = delete;
  SecureSocksProxy& operator=(const SecureSocksProxy&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const;
  // The CA of the proxy's own certificate (the fakes' shared test CA).
  const std::string& CAPem() const;

  std::vector<Tunnel> Tunnels() const;
  // Connections that ended before a tunnel stood, with the reason
  // (for example a TLS handshake without an acceptable client certificate).
  std::vector<std::string> Refusals() const;

 private:
  SecureSocksProxy() = default;
  void serve(int fd);
  void refuse(std::string why);

  Options options_;
  void* tls_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  std::vector<std::string> refusals_;
};

}  // namespace kv::fakeazure
