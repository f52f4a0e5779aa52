#pragma once
// The options an HTTP client is built from, and their reading from a
// datasource's instance settings.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "sdk/backend/records.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/httpclient/http.h"
#include "sdk/httpclient/transport.h"

namespace kv::sdk::httpclient {

struct BasicAuthOptions {
  std::string User;
  std::string Password;
};

// The secure SOCKS proxy of the host, as a datasource uses it.
struct ProxyOptions {
  bool Enabled = false;
  config::ClientCfg ClientCfg;
  std::string Username;
  std::string Password;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds KeepAlive = std::chrono::seconds(30);
};

struct Options {
  TimeoutOptions Timeouts;
  std::optional<BasicAuthOptions> BasicAuth;
  std::optional<TLSOptions> TLS;
  std::optional<httpclient::ProxyOptions> ProxyOptions;
  base::Header Header;                        // fixed headers set on every request
  std::map<std::string, std::string> Labels;  // datasource_name, datasource_uid, datasource_type
  std::vector<MiddlewarePtr> Middlewares;
};

// Reads the datasource's HTTP settings (JSON and decrypted secure members)
// and the host's toggles and proxy configuration from the call context.
Result<Options> HTTPClientOptions(const backend::DataSourceInstanceSettings& settings, const Context& ctx);

}  // namespace kv::sdk::httpclient
