/*
 * Builds an HTTP client as a chain of middlewares ending in a transport. The client's own
 * middlewares come first, then those that the provider's factories make from the same options, so
 * each default layer is configured per client. New settles the chain before it builds the proxy
 * dialer and the transport, and the first failing step ends the build with its error.
 */
#include "sdk/httpclient/provider.h"

#include <set>

#include "sdk/httpclient/secure_socks_dialer.h"
#include "sdk/httpclient/transport.h"

namespace kv::sdk::httpclient {

namespace {

bool secureSocksEnabled(const Options& o) { return o.ProxyOptions && o.ProxyOptions->Enabled; }

}  // namespace

std::vector<MiddlewareFactory> DefaultMiddlewares(BuildInfoFunc build_info, log::Logger logger) {
  return {
      [](const Options& o) { return TracingMiddleware(o.Labels); },
      [logger](const Options& o) { return DataSourceMetricsMiddleware(o.Labels, secureSocksEnabled(o), logger); },
      [](const Options& o) { return BasicAuthMiddleware(o.BasicAuth); },
      [](const Options& o) { return CustomHeadersMiddleware(o.Header); },
      [build_info, logger](const Options&) { return UserAgentMiddleware(build_info, logger); },
      [](const Options&) { return ContextualMiddleware(); },
      [](const Options&) { return ErrorSourceMiddleware(); },
      [logger](const Options& o) { return ResponseLimitMiddleware(o.Labels, logger); },
  };
}

ProviderPtr NewProvider() { return std::make_shared<Provider>(ProviderOptions{TimeoutOptions{}, DefaultMiddlewares()}); }

Result<ClientPtr> Provider::New(const Options& options) const {
  std::vector<MiddlewarePtr> chain = options.Middlewares;
  // A factory may return null to leave its layer out for these options.
  for (const auto& make : options_.Middlewares) {
    if (MiddlewarePtr mw = make(options)) chain.push_back(std::move(mw));
  }
  // Names must be unique over both groups: an option middleware called "UserAgent" collides with
  // the default one and fails the build.
  std::set<std::string> names;
  for (const auto& mw : chain) {
    if (!mw) continue;
    if (!names.insert(mw->Name()).second) return Fail("middleware with name " + mw->Name() + " already exists");
  }
  // The name check only skipped null entries from the caller; they must be gone before Chain links
  // the layers.
  std::erase(chain, nullptr);

  TransportOptions t;
  t.Timeouts = options.Timeouts;
  // The client enforces the overall limit over the whole call (redirects and
  // token requests included); the transport only bounds the wait for headers.
  t.Timeouts.Timeout = std::chrono::nanoseconds(0);
  t.ResponseHeaderTimeout = options.Timeouts.Timeout;
  t.TLS = options.TLS;
  if (options.ProxyOptions) {
    // The dialer is built once per client, so bad proxy settings fail here and not on the first
    // request.
    auto dialer = NewSecureSocksDialer(*options.ProxyOptions, options.Labels);
    if (!dialer) return Fail(dialer.error());
    t.Dialer = std::move(*dialer);
  }
  auto transport = Transport::New(std::move(t));
  if (!transport) return Fail(transport.error());

  ClientOptions client_options;
  client_options.Timeout = options.Timeouts.Timeout;
  return std::make_shared<const Client>(Chain(chain, (*transport)->AsNext()), client_options);
}

}  // namespace kv::sdk::httpclient
