#pragma once
// The request handler of the whole plugin: every operation of the host in
// one interface, so that request middlewares can wrap all of them.
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/query_data.h"
#include "sdk/backend/records.h"
#include "sdk/backend/stream.h"

namespace kv::sdk::backend {

class Handler : public QueryDataHandler,
                public QueryChunkedDataHandler,
                public CallResourceHandler,
                public CheckHealthHandler,
                public StreamHandler {};
using HandlerPtr = std::shared_ptr<Handler>;

// Passes every operation on to the next handler; a middleware overrides the
// operations it cares about.
class BaseHandler : public Handler {
 public:
  explicit BaseHandler(HandlerPtr next) : next_(std::move(next)) {}

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override;
  kv::Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& w) override;
  kv::Status CallResource(const Context& ctx, const CallResourceRequest& req,
                          const CallResourceResponseSender& sender) override;
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) override;
  Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) override;
  kv::Status RunStream(const Context& ctx, const RunStreamRequest& req, const StreamPacketSender& sender) override;

 protected:
  HandlerPtr next_;
};

// Wraps a handler in a request middleware.
using HandlerMiddleware = std::function<HandlerPtr(HandlerPtr next)>;

// gRPC status Unimplemented with the message "unimplemented".
Error ErrUnimplemented();

// The handlers given for each operation; any may be missing.
struct Handlers {
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
};

// Dispatches each operation to the handler given for it. Without one: a
// health check answers OK, a resource call one response with status 501,
// the other operations Unimplemented.
HandlerPtr NewHandlerDispatcher(Handlers handlers);

// The outer handler around the middleware chain: checks each request and
// gives the call its context (error-source cell, endpoint, plugin context,
// host configuration, user, user agent).
class MiddlewareHandler : public Handler {
 public:
  explicit MiddlewareHandler(HandlerPtr chain) : chain_(std::move(chain)) {}

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override;
  kv::Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& w) override;
  kv::Status CallResource(const Context& ctx, const CallResourceRequest& req,
                          const CallResourceResponseSender& sender) override;
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) override;
  Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) override;
  kv::Status RunStream(const Context& ctx, const RunStreamRequest& req, const StreamPacketSender& sender) override;

 private:
  HandlerPtr chain_;
};

// The call context that the outer handler gives a call of `endpoint`.
Context SetupCallContext(const Context& ctx, std::string_view endpoint, const PluginContext& pctx);

// Wraps `final_handler` in `middlewares`, the first entry outermost, inside
// a MiddlewareHandler. A missing final handler: "finalHandler cannot be nil".
Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(HandlerPtr final_handler,
                                                                  const std::vector<HandlerMiddleware>& middlewares);

}  // namespace kv::sdk::backend
