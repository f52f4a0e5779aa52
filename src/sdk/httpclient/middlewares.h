#pragma once
// The default middlewares of every HTTP client, in pipeline order: tracing,
// outgoing-request metrics, basic authentication, fixed headers, user agent,
// the call's own outgoing middlewares, error source and response limit.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "sdk/httpclient/http.h"
#include "sdk/httpclient/options.h"
#include "sdk/log/logger.h"
#include "sdk/metrics/registry.h"

namespace kv::sdk::httpclient {

inline constexpr char kTracingMiddlewareName[] = "Tracing";
inline constexpr char kDataSourceMetricsMiddlewareName[] = "datasource_metrics";
inline constexpr char kBasicAuthMiddlewareName[] = "BasicAuth";
inline constexpr char kCustomHeadersMiddlewareName[] = "CustomHeaders";
inline constexpr char kUserAgentMiddlewareName[] = "UserAgent";
inline constexpr char kContextualMiddlewareName[] = "contextual-middleware";
inline constexpr char kErrorSourceMiddlewareName[] = "ErrorSource";
inline constexpr char kResponseLimitMiddlewareName[] = "response-limit";

// A client span "HTTP Outgoing Request" around the exchange, with the
// options' labels as attributes and the trace context in the headers.
MiddlewarePtr TracingMiddleware(std::map<std::string, std::string> labels);

// The outgoing-request metrics of the process, in the namespace "plugins".
struct DataSourceMetrics {
  metrics::CounterVec& requests;
  metrics::HistogramVec& duration;
  metrics::HistogramVec& response_size;
  metrics::GaugeVec& response_size_gauge;
  metrics::GaugeVec& in_flight;
};
// Registered in the default registry on first use.
const DataSourceMetrics& DefaultDataSourceMetrics();

// A metric label value made of letters, digits and underscores: blanks
// become underscores, other characters are dropped, and so are digits in
// first position. Errors "label name cannot be empty" and "label name only
// contains invalid chars: %q".
Result<std::string> SanitizeLabelName(std::string_view name);

// Measures the exchange when the labels hold a usable "datasource_type";
// `secure_socks` is the value of the proxy label.
MiddlewarePtr DataSourceMetricsMiddleware(const std::map<std::string, std::string>& labels, bool secure_socks,
                                          const log::Logger& logger = log::Default());

// HTTP basic authentication unless the request has an "Authorization" header.
MiddlewarePtr BasicAuthMiddleware(std::optional<BasicAuthOptions> basic_auth);

// The fixed headers of the options; "Host" sets the request's host.
MiddlewarePtr CustomHeadersMiddleware(base::Header headers);

// The plugin's identity in the user agent.
struct PluginBuildInfo {
  std::string PluginID;
  std::string Version;
};
using BuildInfoFunc = std::function<Result<PluginBuildInfo>()>;
// The plugin ID and version of the build information that the entry point
// embedded (its error when there is none).
Result<PluginBuildInfo> EmbeddedBuildInfo();

// "Korvane/<version> (<os>; <arch>) <plugin ID>/<plugin version>" from the
// host's user agent of the call ("Korvane <plugin ID>/<plugin version>"
// without one), unless the request names its own "User-Agent". Without
// build information the header is left alone.
MiddlewarePtr UserAgentMiddleware(const BuildInfoFunc& build_info, const log::Logger& logger = log::Default());

// Sends the request through the outgoing middlewares that the call put in
// its context (ContextualMiddlewaresFrom), in front of the rest of the
// pipeline.
MiddlewarePtr ContextualMiddleware();

// Marks network failures that only a system behind the plugin can cause
// (IsDownstreamHTTPError) with the source "downstream".
MiddlewarePtr ErrorSourceMiddleware();

// The failure of a body cut by the "response-limit" step, so that readers
// can report the host's limit as it is instead of as a broken answer.
extern const ErrorKind kResponseLimitExceeded;

// A byte limit for the response bodies of one call; it wins over the host's
// limit and the environment's.
Context WithResponseLimit(const Context& ctx, int64_t limit);
// The call's limit, or 0 when none was set.
int64_t ResponseLimitFromContext(const Context& ctx);
// The limit the "response-limit" step applies to a call's bodies (the first
// positive of the three below), or 0 when there is none.
int64_t EffectiveResponseLimit(const Context& ctx);

// Limits the response body to the first positive of: the call's limit, the
// host's "KV_RESPONSE_LIMIT", the environment's
// "KV_DATAPROXY_RESPONSE_LIMIT". A longer body delivers that many bytes and
// then fails with "error: http: response body too large, response limit is
// set to: <limit>", tagged kResponseLimitExceeded. A caller's own smaller
// cap (Request::max_response_bytes) stays, with its plain error.
MiddlewarePtr ResponseLimitMiddleware(std::map<std::string, std::string> labels,
                                      const log::Logger& logger = log::Default());

}  // namespace kv::sdk::httpclient
