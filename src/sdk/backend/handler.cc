/*
 * Carries the host's operations through layers that share the Handler interface. MiddlewareHandler
 * comes first: it builds the call context and hands the call to the chain. Links derived from
 * BaseHandler do their work and forward through next_, and a Dispatcher, when it is the final
 * handler, passes the call to the handler registered for that operation or answers in its place.
 * HandlerFromMiddlewares links the layers once and the same objects then serve every call, so what
 * belongs to a single call travels in its Context and not in members.
 */
#include "sdk/backend/handler.h"

#include "sdk/backend/call_context.h"
#include "sdk/backend/call_info.h"
#include "sdk/backend/error_source.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/config/user_agent.h"

namespace kv::sdk::backend {

// An override in a derived link has to call this or next_ itself, or the rest of the chain never
// runs. next_ is used without a null check, so a link must be built around a real handler.
Result<QueryDataResponse> BaseHandler::QueryData(const Context& ctx, const QueryDataRequest& req) {
  return next_->QueryData(ctx, req);
}
kv::Status BaseHandler::QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& w) {
  return next_->QueryChunkedData(ctx, req, w);
}
kv::Status BaseHandler::CallResource(const Context& ctx, const CallResourceRequest& req,
                                     const CallResourceResponseSender& sender) {
  return next_->CallResource(ctx, req, sender);
}
Result<CheckHealthResult> BaseHandler::CheckHealth(const Context& ctx, const CheckHealthRequest& req) {
  return next_->CheckHealth(ctx, req);
}
Result<SubscribeStreamResponse> BaseHandler::SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) {
  return next_->SubscribeStream(ctx, req);
}
Result<PublishStreamResponse> BaseHandler::PublishStream(const Context& ctx, const PublishStreamRequest& req) {
  return next_->PublishStream(ctx, req);
}
kv::Status BaseHandler::RunStream(const Context& ctx, const RunStreamRequest& req, const StreamPacketSender& sender) {
  return next_->RunStream(ctx, req, sender);
}

// Built on the first call, which a function-local static makes thread-safe, then handed out as
// copies. The code 12 lies within the 1 to 16 that ToGRPCStatus accepts, so the host receives it
// instead of UNKNOWN.
Error ErrUnimplemented() {
  static const Error e = Error::WithFacts("unimplemented", ErrorFacts{.grpc_code = 12});
  return e;
}

namespace {

// The end of a chain: it has no next handler, so it derives from Handler directly. Any slot of h_
// may be null, which is why each operation tests its own before the call.
class Dispatcher : public Handler {
 public:
  explicit Dispatcher(Handlers h) : h_(std::move(h)) {}

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    if (!h_.QueryDataHandler) return Fail(ErrUnimplemented());
    return h_.QueryDataHandler->QueryData(ctx, req);
  }
  kv::Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& w) override {
    if (!h_.QueryChunkedDataHandler) return Fail(ErrUnimplemented());
    return h_.QueryChunkedDataHandler->QueryChunkedData(ctx, req, w);
  }
  kv::Status CallResource(const Context& ctx, const CallResourceRequest& req,
                          const CallResourceResponseSender& sender) override {
    // The 501 goes out as an ordinary response, so the status returned here is only the sender's
    // own result.
    if (!h_.CallResourceHandler) return sender(CallResourceResponse{.Status = 501});
    return h_.CallResourceHandler->CallResource(ctx, req, sender);
  }
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override {
    if (!h_.CheckHealthHandler) return CheckHealthResult{.Status = HealthStatus::kOk};
    return h_.CheckHealthHandler->CheckHealth(ctx, req);
  }
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) override {
    // One slot backs all three stream operations, so they are either all served or all
    // unimplemented.
    if (!h_.StreamHandler) return Fail(ErrUnimplemented());
    return h_.StreamHandler->SubscribeStream(ctx, req);
  }
  Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) override {
    if (!h_.StreamHandler) return Fail(ErrUnimplemented());
    return h_.StreamHandler->PublishStream(ctx, req);
  }
  kv::Status RunStream(const Context& ctx, const RunStreamRequest& req, const StreamPacketSender& sender) override {
    if (!h_.StreamHandler) return Fail(ErrUnimplemented());
    return h_.StreamHandler->RunStream(ctx, req, sender);
  }

 private:
  Handlers h_;
};

}  // namespace

HandlerPtr NewHandlerDispatcher(Handlers handlers) { return std::make_shared<Dispatcher>(std::move(handlers)); }

// The values of WithErrorSourceCell, WithEndpoint, WithPluginContext,
// WithKorvaneConfig, WithUser and WithUserAgent, added in one step.
Context SetupCallContext(const Context& ctx, std::string_view endpoint, const PluginContext& pctx) {
  // Takes the optional values as extra arguments, so an absent user or user agent is not added at
  // all, rather than added empty. Each call gets a newly made ErrorSourceCell, and the endpoint is
  // copied into a string, so the caller's view need not outlive this function.
  auto with = [&](auto... optional) {
    return ctx.With(ErrorSourceCell(), EndpointValue{std::string(endpoint)}, pctx, pctx.KorvaneConfig,
                    std::move(optional)...);
  };
  // The case with both values must come first: a request with a user and a user agent would also
  // pass either single test and lose the other value.
  if (pctx.User && pctx.UserAgent) return with(*pctx.User, *pctx.UserAgent);
  if (pctx.User) return with(*pctx.User);
  if (pctx.UserAgent) return with(*pctx.UserAgent);
  return with();
}

// The new context is a temporary that lives until the chain returns. A handler that needs it for
// longer has to keep a copy, not the reference.
Result<QueryDataResponse> MiddlewareHandler::QueryData(const Context& ctx, const QueryDataRequest& req) {
  return chain_->QueryData(SetupCallContext(ctx, endpoint::kQueryData, req.PluginContext), req);
}

kv::Status MiddlewareHandler::QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                               ChunkedDataWriter& w) {
  return chain_->QueryChunkedData(SetupCallContext(ctx, endpoint::kQueryChunkedData, req.PluginContext), req, w);
}

kv::Status MiddlewareHandler::CallResource(const Context& ctx, const CallResourceRequest& req,
                                           const CallResourceResponseSender& sender) {
  // Tested before the chain runs, because the Dispatcher calls the sender itself when no resource
  // handler is set.
  if (!sender) return Fail("sender cannot be nil");
  return chain_->CallResource(SetupCallContext(ctx, endpoint::kCallResource, req.PluginContext), req, sender);
}

Result<CheckHealthResult> MiddlewareHandler::CheckHealth(const Context& ctx, const CheckHealthRequest& req) {
  return chain_->CheckHealth(SetupCallContext(ctx, endpoint::kCheckHealth, req.PluginContext), req);
}

Result<SubscribeStreamResponse> MiddlewareHandler::SubscribeStream(const Context& ctx,
                                                                   const SubscribeStreamRequest& req) {
  return chain_->SubscribeStream(SetupCallContext(ctx, endpoint::kSubscribeStream, req.PluginContext), req);
}

Result<PublishStreamResponse> MiddlewareHandler::PublishStream(const Context& ctx, const PublishStreamRequest& req) {
  return chain_->PublishStream(SetupCallContext(ctx, endpoint::kPublishStream, req.PluginContext), req);
}

kv::Status MiddlewareHandler::RunStream(const Context& ctx, const RunStreamRequest& req,
                                        const StreamPacketSender& sender) {
  // A call refused here reaches no middleware, so those in the chain neither log nor count it.
  if (!sender) return Fail("sender cannot be nil");
  return chain_->RunStream(SetupCallContext(ctx, endpoint::kRunStream, req.PluginContext), req, sender);
}

Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(HandlerPtr final_handler,
                                                                  const std::vector<HandlerMiddleware>& middlewares) {
  if (!final_handler) return Fail("finalHandler cannot be nil");
  HandlerPtr h = std::move(final_handler);
  // Wraps from the last entry back to the first. With middlewares {A, B} and final handler F, h
  // becomes B(F) and then A(B(F)), so a call passes A, B and F in that order.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    // An empty std::function is skipped, since calling it would throw std::bad_function_call.
    if (*it) h = (*it)(std::move(h));
  }
  return std::make_shared<MiddlewareHandler>(std::move(h));
}

}  // namespace kv::sdk::backend
