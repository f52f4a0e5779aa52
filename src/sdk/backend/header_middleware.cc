/*
 * Makes the HTTP headers of an incoming query, health or resource request available to the HTTP
 * requests sent while serving it. Each hook extracts the headers and returns a context carrying an
 * outgoing middleware, which later adds them to requests whose context has forwarding enabled.
 */
#include "sdk/backend/headers.h"
#include "sdk/backend/middleware_base.h"
#include "sdk/backend/middlewares.h"
#include "sdk/httpclient/http.h"

namespace kv::sdk::backend {

namespace {

// Adds the request's headers to outgoing requests of clients that switch
// header forwarding on, without overriding what a request already carries.
Context withForwardedHeaders(const Context& ctx, base::Header view) {
  // With nothing to forward, the context is returned as it came and no middleware is attached.
  if (view.empty()) return ctx;
  auto mw = httpclient::MiddlewareFunc(
      "forwarded-http-headers",
      [view = std::move(view)](const Context& c, httpclient::Request& req,
                               const httpclient::Next& next) -> Result<httpclient::Response> {
        // Asked for each outgoing request with that request's own context, so clients within one
        // call can differ.
        if (httpclient::ForwardHTTPHeadersEnabled(c)) {
          for (const auto& [name, values] : view) {
            // Tested once per name, before adding: inside the value loop, the first value added
            // would block the rest.
            if (req.header.Has(name)) continue;
            for (const auto& v : values) req.header.Add(name, v);
          }
        }
        return next(c, req);
      });
  return httpclient::WithContextualMiddleware(ctx, std::move(mw));
}

class HeaderMiddleware : public ContextStepHandler {
 public:
  using ContextStepHandler::ContextStepHandler;

 protected:
  Context forQuery(const Context& ctx, const QueryDataRequest& req) override {
    return withForwardedHeaders(ctx, GetHTTPHeaders(req.Headers));
  }
  Context forHealth(const Context& ctx, const CheckHealthRequest& req) override {
    return withForwardedHeaders(ctx, GetHTTPHeaders(req.Headers));
  }
  // Resource headers are lists, so this picks the overload that keeps every header, while the flat
  // maps above yield only credentials and prefixed names.
  Context forResource(const Context& ctx, const CallResourceRequest& req) override {
    return withForwardedHeaders(ctx, GetHTTPHeaders(req.Headers));
  }
};

}  // namespace

HandlerMiddleware NewHeaderMiddleware() {
  return [](HandlerPtr next) { return std::make_shared<HeaderMiddleware>(std::move(next)); };
}

}  // namespace kv::sdk::backend
