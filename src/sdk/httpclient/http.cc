/*
 * Supplies the shared pieces of the client pipeline: status text, the size-limit error,
 * middlewares made from functions, chaining, and values carried in the call context. A chain is a
 * nest of closures, each owning its middleware and the step after it, so it can outlive the list
 * it was built from. Context values are found by their C++ type, and adding one returns a new
 * context.
 */
#include "sdk/httpclient/http.h"

namespace kv::sdk::httpclient {

// The views point at string literals, so they stay valid for the whole run. A code without an
// entry, such as 306, yields an empty view.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string Response::Status() const {
  std::string line = std::to_string(status);
  std::string_view phrase = reason.empty() ? StatusText(status) : std::string_view(reason);
  // Without any phrase the line is the bare number: 299 gives "299", with no trailing blank.
  if (!phrase.empty()) line.append(" ").append(phrase);
  return line;
}

Result<std::string_view> Response::ReadBody() const {
  // Checked first, so a body cut at the limit is not mistaken for a complete one.
  if (body_error) return Fail(body_error);
  // The view points into this response and must not outlive it or a change of its body.
  return std::string_view(body);
}

const Error& ErrResponseTooLarge() {
  // Created once, so errors that wrap it all refer to the value callers test for.
  static const Error e = Error::New("http: response body too large");
  return e;
}

namespace {
// Adapts a function to the middleware interface. One instance may serve several calls at the same
// time, so state captured by the function must allow concurrent use.
class FuncMiddleware : public Middleware {
 public:
  FuncMiddleware(std::string name, std::function<Result<Response>(const Context&, Request&, const Next&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Name() const override { return name_; }
  Result<Response> RoundTrip(const Context& ctx, Request& req, const Next& next) override {
    return fn_(ctx, req, next);
  }

 private:
  std::string name_;
  std::function<Result<Response>(const Context&, Request&, const Next&)> fn_;
};
}  // namespace

MiddlewarePtr MiddlewareFunc(std::string name,
                             std::function<Result<Response>(const Context&, Request&, const Next&)> fn) {
  return std::make_shared<FuncMiddleware>(std::move(name), std::move(fn));
}

Next Chain(const std::vector<MiddlewarePtr>& middlewares, Next last) {
  Next next = std::move(last);
  // Built from the back: for [A, B] the first round makes B in front of last, the second puts A in
  // front of that, so A sees the request first and the response last. An empty list returns last
  // itself.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    // The closure holds a shared pointer of its own, which keeps the middleware alive as long as
    // the chain.
    MiddlewarePtr mw = *it;
    next = [mw, next = std::move(next)](const Context& ctx, Request& req) { return mw->RoundTrip(ctx, req, next); };
  }
  return next;
}

Context WithContextualMiddleware(const Context& ctx, MiddlewarePtr mw) {
  ContextualMiddlewares list;
  // The list is copied before it grows, so contexts derived from the same parent don't see each
  // other's additions.
  if (const auto* existing = ctx.Value<ContextualMiddlewares>()) list = *existing;
  // Added at the end, so it runs after those already present and closer to the transport.
  list.list.push_back(std::move(mw));
  return ctx.With(std::move(list));
}

const std::vector<MiddlewarePtr>& ContextualMiddlewaresFrom(const Context& ctx) {
  // Gives the returned reference something lasting to point at when the context has no list.
  static const std::vector<MiddlewarePtr> empty;
  const auto* v = ctx.Value<ContextualMiddlewares>();
  return v ? v->list : empty;
}

namespace {
// Carries no data: its presence in the context is the flag. Being local to this file, it can be
// set only through the function below.
struct ForwardHTTPHeadersMarker {};
}  // namespace

Context WithForwardHTTPHeaders(const Context& ctx) { return ctx.With(ForwardHTTPHeadersMarker{}); }

bool ForwardHTTPHeadersEnabled(const Context& ctx) { return ctx.Value<ForwardHTTPHeadersMarker>() != nullptr; }

}  // namespace kv::sdk::httpclient
