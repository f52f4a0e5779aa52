/*
 * Runs the middlewares found in the call context ahead of the remaining pipeline, building that
 * chain anew for each request.
 */
#include "sdk/httpclient/middlewares.h"

namespace kv::sdk::httpclient {

MiddlewarePtr ContextualMiddleware() {
  return MiddlewareFunc(kContextualMiddlewareName, [](const Context& ctx, Request& req, const Next& next) {
    const auto& list = ContextualMiddlewaresFrom(ctx);
    if (list.empty()) return next(ctx, req);
    return Chain(list, next)(ctx, req);
  });
}

}  // namespace kv::sdk::httpclient
