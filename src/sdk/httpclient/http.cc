#include "sdk/httpclient/http.h"

namespace kv::sdk::httpclient {

namespace {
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
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    MiddlewarePtr mw = *it;
    next = [mw, next = std::move(next)](const Context& ctx, Request& req) { return mw->RoundTrip(ctx, req, next); };
  }
  return next;
}

Context WithContextualMiddleware(const Context& ctx, MiddlewarePtr mw) {
  ContextualMiddlewares list;
  if (const auto* existing = ctx.Value<ContextualMiddlewares>()) list = *existing;
  list.list.push_back(std::move(mw));
  return ctx.With(std::move(list));
}

const std::vector<MiddlewarePtr>& ContextualMiddlewaresFrom(const Context& ctx) {
  static const std::vector<MiddlewarePtr> empty;
  const auto* v = ctx.Value<ContextualMiddlewares>();
  return v ? v->list : empty;
}

namespace {
struct ForwardHTTPHeadersMarker {};
}  // namespace

Context WithForwardHTTPHeaders(const Context& ctx) { return ctx.With(ForwardHTTPHeadersMarker{}); }

bool ForwardHTTPHeadersEnabled(const Context& ctx) { return ctx.Value<ForwardHTTPHeadersMarker>() != nullptr; }

}  // namespace kv::sdk::httpclient
