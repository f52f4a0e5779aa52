/*
 * Tags failed exchanges as downstream when the error qualifies; other errors, and responses
 * whatever their status, pass unchanged.
 */
#include "sdk/backend/error_source.h"
#include "sdk/httpclient/middlewares.h"

namespace kv::sdk::httpclient {

MiddlewarePtr ErrorSourceMiddleware() {
  return MiddlewareFunc(kErrorSourceMiddlewareName, [](const Context& ctx, Request& req, const Next& next) {
    auto resp = next(ctx, req);
    if (!resp && backend::IsDownstreamHTTPError(resp.error())) return Result<Response>(Fail(backend::DownstreamError(resp.error())));
    return resp;
  });
}

}  // namespace kv::sdk::httpclient
