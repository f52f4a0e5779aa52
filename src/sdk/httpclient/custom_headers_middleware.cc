/*
 * Writes a header set, captured once when the middleware is made, into each request before passing
 * it on.
 */
#include "base/format.h"
#include "sdk/httpclient/middlewares.h"

namespace kv::sdk::httpclient {

MiddlewarePtr CustomHeadersMiddleware(base::Header headers) {
  return MiddlewareFunc(kCustomHeadersMiddlewareName,
                        [headers = std::move(headers)](const Context& ctx, Request& req, const Next& next) {
                          for (const auto& [name, values] : headers) {
                            // A name without values leaves the request's own header in place.
                            if (values.empty()) continue;
                            if (base::EqualFold(name, "Host")) {
                              req.host = values.front();
                              continue;
                            }
                            // Add appends, so the old values go first; the configured ones then
                            // replace them.
                            req.header.Del(name);
                            for (const auto& v : values) req.header.Add(name, v);
                          }
                          return next(ctx, req);
                        });
}

}  // namespace kv::sdk::httpclient
