#include "sdk/httpclient/middlewares.h"

namespace kv::sdk::httpclient {

namespace {

// The call's middlewares from the i-th on, in front of the rest of the
// pipeline. Each step hands the next one a function that holds only a
// pointer to it, which std::function keeps without allocating; Chain would
// build (and allocate) a function per middleware for every request. The
// steps live on the stack of the exchange, which every middleware finishes
// before it returns, and the list in the call context that outlives it.
struct ContextualSteps {
  const std::vector<MiddlewarePtr>& list;
  size_t i;
  const Next& rest;

  Result<Response> operator()(const Context& ctx, Request& req) const {
    if (i == list.size()) return rest(ctx, req);
    const ContextualSteps after{list, i + 1, rest};
    const Next next = [&after](const Context& c, Request& r) { return after(c, r); };
    return list[i]->RoundTrip(ctx, req, next);
  }
};

}  // namespace

MiddlewarePtr ContextualMiddleware() {
  return MiddlewareFunc(kContextualMiddlewareName, [](const Context& ctx, Request& req, const Next& next) {
    return ContextualSteps{ContextualMiddlewaresFrom(ctx), 0, next}(ctx, req);
  });
}

}  // namespace kv::sdk::httpclient
