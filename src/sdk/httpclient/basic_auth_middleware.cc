/*
 * Adds a Basic Authorization header to requests when credentials were configured, then hands each
 * request on to the next step.
 */
#include "sdk/crypto/crypto.h"
#include "sdk/httpclient/middlewares.h"

namespace kv::sdk::httpclient {

MiddlewarePtr BasicAuthMiddleware(std::optional<BasicAuthOptions> basic_auth) {
  return MiddlewareFunc(kBasicAuthMiddlewareName,
                        [basic_auth = std::move(basic_auth)](const Context& ctx, Request& req, const Next& next) {
                          // An Authorization header already on the request wins; without options
                          // the request is passed on as it is.
                          if (basic_auth && !req.header.Has("Authorization")) {
                            req.header.Set("Authorization",
                                           "Basic " + crypto::Base64Encode(basic_auth->User + ":" + basic_auth->Password));
                          }
                          return next(ctx, req);
                        });
}

}  // namespace kv::sdk::httpclient
