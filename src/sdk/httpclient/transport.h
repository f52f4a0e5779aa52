#pragma once
// The transport under every HTTP client of the plugin: libcurl with a pool of
// easy handles that share connections, DNS answers and TLS sessions, so a
// client keeps its connections alive between requests. It sends one request
// and returns the whole answer; redirects are handed back, not followed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sdk/httpclient/http.h"
#include "sdk/httpclient/tunnel_relay.h"

namespace kv::sdk::httpclient {

using namespace std::chrono_literals;

// Time limits and pool sizes. A zero duration or count means "no limit".
struct TimeoutOptions {
  std::chrono::nanoseconds Timeout = 30s;  // the whole exchange, body included
  std::chrono::nanoseconds DialTimeout = 10s;
  std::chrono::nanoseconds KeepAlive = 30s;  // TCP keep-alive probe interval
  std::chrono::nanoseconds TLSHandshakeTimeout = 10s;
  std::chrono::nanoseconds ExpectContinueTimeout = 1s;
  int64_t MaxConnsPerHost = 0;
  int64_t MaxIdleConns = 100;
  int64_t MaxIdleConnsPerHost = 100;  // the pool is capped as a whole by MaxIdleConns
  std::chrono::nanoseconds IdleConnTimeout = 90s;
};

// TLS protocol version numbers as they travel on the wire.
inline constexpr uint16_t kTLSVersion10 = 0x0301;
inline constexpr uint16_t kTLSVersion11 = 0x0302;
inline constexpr uint16_t kTLSVersion12 = 0x0303;
inline constexpr uint16_t kTLSVersion13 = 0x0304;

struct TLSOptions {
  std::string CACertificate;      // PEM; when set, the only trusted roots
  std::string ClientCertificate;  // PEM
  std::string ClientKey;          // PEM
  bool InsecureSkipVerify = false;
  std::string ServerName;  // name sent in SNI and checked in the certificate
  uint16_t MinVersion = 0;  // 0: the library's default
  uint16_t MaxVersion = 0;
};

// Opens the connections of a transport in place of its own TCP dialing, for
// example through a proxy tunnel. The transport still speaks TLS to the
// server itself, inside the connection it gets.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A tunnel that reaches host:port; the caller owns it. Bounded by the
  // dialer's own time limit and by the context.
  virtual Result<TunnelEnd> Dial(const Context& ctx, const std::string& host, const std::string& port) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

struct TransportOptions {
  TimeoutOptions Timeouts;
  // Limit on the wait for the answer's headers after the request was sent;
  // zero means none.
  std::chrono::nanoseconds ResponseHeaderTimeout{0};
  std::optional<TLSOptions> TLS;
  // Proxy for every request: unset takes the standard environment variables
  // (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case forms) as they
  // are when the transport is made; an empty text means no proxy.
  std::optional<std::string> Proxy;
  // When set, every connection is opened by it: no proxy from the
  // environment, and the server's name is resolved by the dialer, not here.
  DialerPtr Dialer;
};

// The default options of a plain client: Go-like defaults without an overall
// time limit.
TransportOptions PlainTransportOptions();

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Checks the TLS material (CA text holding no certificate, a client
  // certificate and key that do not load) and builds the pool.
  static Result<std::shared_ptr<Transport>> New(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request. The context's cancellation and deadline stop the
  // exchange at any stage; network failures carry ErrorFacts. A body longer
  // than Request::max_response_bytes is cut there and the answer carries
  // ErrResponseTooLarge in body_error.
  Result<Response> RoundTrip(const Context& ctx, const Request& req);

  // The transport as the last step of a middleware chain.
  Next AsNext();

  const TransportOptions& options() const;

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
using TransportPtr = std::shared_ptr<Transport>;

// A process-wide plain transport (PlainTransportOptions), made on first use.
TransportPtr DefaultTransport();
// DefaultTransport as the last step of a chain.
Next DefaultTransportNext();

// The proxy that the environment names for `url` ("" for none): HTTPS_PROXY
// for https, HTTP_PROXY for http (upper case wins over lower case), skipped
// for loopback hosts and for hosts matched by NO_PROXY. Exposed for tests.
std::string ProxyFromEnvironment(const std::string& url);

}  // namespace kv::sdk::httpclient
