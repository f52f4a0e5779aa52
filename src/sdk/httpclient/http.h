#pragma once
// Outgoing HTTP as small records, and the middleware interface of the client
// pipeline. Request middlewares of a call (header forwarding, "FromAlert",
// traffic capture) use the same interface and travel in the call context.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"

namespace kv::sdk::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;       // absolute URL
  base::Header header;
  std::string body;
  std::string host;      // when set, sent as the Host header instead of the URL's host
  // Largest body the transport may read; 0 means no limit. A larger body
  // is cut to this many bytes and reported in Response::body_error.
  int64_t max_response_bytes = 0;
  // Hand the body over as it came, still in its "Content-Encoding" (which
  // stays in the answer's headers), for callers that decode it themselves.
  // Otherwise the transport decodes the codings it knows and drops the header.
  bool keep_content_encoding = false;
};

struct Response {
  int status = 0;
  base::Header header;
  // The body as far as it could be read. When body_error is set, reading
  // failed after these bytes (the body was longer than the request's limit):
  // every consumer must check body_error before it uses the body, and treat
  // it as the failure of reading the body. ReadBody() does both.
  std::string body;
  Error body_error;
  std::string proto;        // "HTTP/1.1", "HTTP/2"
  std::string effective_url;
  std::string reason;       // the server's reason phrase; empty over HTTP/2

  // The status line as callers print it: "404 Not Found". The server's own
  // reason phrase wins; without one the standard phrase is used.
  std::string Status() const;

  // The body, or the error that stopped reading it.
  Result<std::string_view> ReadBody() const;
};

// The standard reason phrase of a status code; "" for an unknown code.
std::string_view StatusText(int code);

// The failure of a body larger than Request::max_response_bytes:
// "http: response body too large". Transports put it (or an error wrapping
// it) in Response::body_error so callers can recognise the limit with kv::Is.
const Error& ErrResponseTooLarge();

// Sends a request on and returns the answer.
using Next = std::function<Result<Response>(const Context&, Request&)>;

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual std::string Name() const = 0;
  virtual Result<Response> RoundTrip(const Context& ctx, Request& req, const Next& next) = 0;
};
using MiddlewarePtr = std::shared_ptr<Middleware>;

// A middleware made of a name and a function.
MiddlewarePtr MiddlewareFunc(std::string name,
                             std::function<Result<Response>(const Context&, Request&, const Next&)> fn);

// Chains middlewares in front of `last`; the first in the list runs first.
Next Chain(const std::vector<MiddlewarePtr>& middlewares, Next last);

// The outgoing middlewares that request middlewares put in the call context;
// the client's "contextual-middleware" step applies them in order.
struct ContextualMiddlewares {
  std::vector<MiddlewarePtr> list;
};
Context WithContextualMiddleware(const Context& ctx, MiddlewarePtr mw);
const std::vector<MiddlewarePtr>& ContextualMiddlewaresFrom(const Context& ctx);

// Marks the requests of a client whose options switch header forwarding on;
// the client's "contextual-middleware" step adds it to the request context.
// The header-forwarding request middleware forwards only then.
Context WithForwardHTTPHeaders(const Context& ctx);
bool ForwardHTTPHeadersEnabled(const Context& ctx);

}  // namespace kv::sdk::httpclient

namespace kv::sdk::httpclient {

struct ClientOptions {
  // Limit on a whole call of Do, redirects and authentication included;
  // zero means none.
  std::chrono::nanoseconds Timeout{0};
  // Same-origin redirects followed before the call fails.
  int MaxRedirects = 10;
};

// An HTTP client: a ready pipeline of middlewares in front of a transport.
// Shared by every call of a datasource instance; safe for concurrent use.
//
// Redirects: a redirect to the same origin (scheme, host and port) is
// followed, each hop going through the whole pipeline again, up to
// MaxRedirects hops. A redirect to another origin is never followed: the 3xx
// answer is handed back as it is, so that no header of this client
// (a bearer token, basic or custom credentials) reaches another origin.
class Client {
 public:
  explicit Client(Next pipeline, ClientOptions options = {})
      : pipeline_(std::move(pipeline)), options_(options) {}
  Result<Response> Do(const Context& ctx, Request req) const;
  const ClientOptions& options() const { return options_; }

 private:
  Next pipeline_;
  ClientOptions options_;
};
using ClientPtr = std::shared_ptr<const Client>;

}  // namespace kv::sdk::httpclient
