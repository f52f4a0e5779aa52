#pragma once
// The client provider: builds an HTTP client from options, with the
// options' own middlewares in front of the default ones and a transport
// configured from the options' time limits, pool sizes and TLS settings.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/httpclient/http.h"
#include "sdk/httpclient/middlewares.h"
#include "sdk/httpclient/options.h"
#include "sdk/log/logger.h"

namespace kv::sdk::httpclient {

// A default middleware, configured by the options of the client it joins.
using MiddlewareFactory = std::function<MiddlewarePtr(const Options&)>;

struct ProviderOptions {
  TimeoutOptions Timeouts;
  std::vector<MiddlewareFactory> Middlewares;
};

// The default middlewares in pipeline order: "Tracing",
// "datasource_metrics", "BasicAuth", "CustomHeaders", "UserAgent",
// "contextual-middleware", "ErrorSource", "response-limit".
std::vector<MiddlewareFactory> DefaultMiddlewares(BuildInfoFunc build_info = EmbeddedBuildInfo,
                                                  log::Logger logger = log::Default());

class Provider {
 public:
  explicit Provider(ProviderOptions options) : options_(std::move(options)) {}

  // Fails with "middleware with name %s already exists", the TLS errors of
  // the transport ("failed to parse TLS CA PEM certificate", a client key
  // pair that does not load), or the errors of the secure SOCKS proxy
  // dialer ("proxy not enabled", its TLS material).
  Result<ClientPtr> New(const Options& options) const;

  const ProviderOptions& options() const { return options_; }

 private:
  ProviderOptions options_;
};
using ProviderPtr = std::shared_ptr<const Provider>;

// A provider with the default time limits and middlewares.
ProviderPtr NewProvider();

}  // namespace kv::sdk::httpclient
