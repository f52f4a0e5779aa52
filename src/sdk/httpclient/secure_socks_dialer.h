#pragma once
// The dialer of the host's secure SOCKS proxy: a TLS connection to the proxy
// with the host's client certificate, checked against the proxy's CA, then a
// SOCKS5 CONNECT to the server over it. The transport speaks TLS to the
// server inside that tunnel, so the proxy relays bytes it cannot read.
#include <chrono>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sdk/httpclient/options.h"
#include "sdk/httpclient/transport.h"
#include "sdk/metrics/registry.h"

namespace kv::sdk::httpclient {

// "korvane_secure_socks_requests_duration": dial durations by "code" (the
// SOCKS5 reply code, "0" on success; "auth_failed" or "dial_error" when no
// reply came), "datasource" and "datasource_type".
metrics::HistogramVec& SecureSocksRequestsDuration();

// The SOCKS5 exchange of a dial on `fd`, a connected plain socket to the
// proxy (left open): greeting, user name and password when `username` is set
// and the proxy asks for them, then CONNECT to host:port, within `limit`
// (zero: none) and the context. `code` is the metric code of the dial: "0"
// on success (and `error` absent), else the proxy's reply code,
// "auth_failed" or "dial_error".
struct Socks5Outcome {
  Error error;
  std::string code;
};
Socks5Outcome Socks5Connect(const Context& ctx, int fd, std::chrono::nanoseconds limit, const std::string& username,
                            const std::string& password, const std::string& host, const std::string& port);

// Builds the dialer from the proxy options and the client's labels
// ("datasource_name", "datasource_type"). Fails with "proxy not enabled"
// when the options do not switch the proxy on, and when the TLS material
// (files or PEM texts of the certificate, key and roots) does not load.
Result<DialerPtr> NewSecureSocksDialer(const ProxyOptions& options, const std::map<std::string, std::string>& labels);

}  // namespace kv::sdk::httpclient
