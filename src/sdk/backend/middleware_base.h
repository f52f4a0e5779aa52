#pragma once
// Two shapes that most request middlewares share: one that only extends the
// call context before passing the call on, and one that does work around
// the call and looks at its outcome.
#include "base/function_ref.h"
#include "sdk/backend/handler.h"

namespace kv::sdk::backend {

// Extends the call context, per operation; by default every operation uses
// `common` with the request's plugin context.
class ContextStepHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override;
  kv::Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& w) override;
  kv::Status CallResource(const Context& ctx, const CallResourceRequest& req,
                          const CallResourceResponseSender& sender) override;
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) override;
  Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) override;
  kv::Status RunStream(const Context& ctx, const RunStreamRequest& req, const StreamPacketSender& sender) override;

 protected:
  virtual Context common(const Context& ctx, const PluginContext&) { return ctx; }
  virtual Context forQuery(const Context& ctx, const QueryDataRequest& req) { return common(ctx, req.PluginContext); }
  virtual Context forHealth(const Context& ctx, const CheckHealthRequest& req) {
    return common(ctx, req.PluginContext);
  }
  virtual Context forResource(const Context& ctx, const CallResourceRequest& req) {
    return common(ctx, req.PluginContext);
  }
};

// What a call ended with, as the recording middlewares see it.
struct CallOutcome {
  Error err;
  RequestStatus status = RequestStatus::kOk;
  const QueryDataResponse* query = nullptr;  // queries that answered
};

// Runs each operation inside `around`.
class AroundHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override;
  kv::Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& w) override;
  kv::Status CallResource(const Context& ctx, const CallResourceRequest& req,
                          const CallResourceResponseSender& sender) override;
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) override;
  Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) override;
  kv::Status RunStream(const Context& ctx, const RunStreamRequest& req, const StreamPacketSender& sender) override;

 protected:
  // Valid only while `around` runs.
  using Call = base::FunctionRef<CallOutcome(const Context&)>;
  virtual void around(const Context& ctx, const PluginContext& pctx, const Call& call) = 0;
};

}  // namespace kv::sdk::backend
