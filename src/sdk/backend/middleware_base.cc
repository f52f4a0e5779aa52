/*
 * Forwards each operation to next_ in two ways. ContextStepHandler derives a new context through a
 * virtual hook and passes the request on unchanged. AroundHandler puts the forwarded call in a
 * lambda for the subclass's around, and keeps the typed result in a local outside it, so that
 * around deals only with a CallOutcome. An around implementation must therefore invoke the call
 * once before it returns: without that the caller gets a default-constructed result, and a second
 * invocation repeats the operation.
 */
#include "sdk/backend/middleware_base.h"

#include "sdk/backend/middlewares.h"

namespace kv::sdk::backend {

Result<QueryDataResponse> ContextStepHandler::QueryData(const Context& ctx, const QueryDataRequest& req) {
  return next_->QueryData(forQuery(ctx, req), req);
}
kv::Status ContextStepHandler::QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                                ChunkedDataWriter& w) {
  // Chunked queries have no hook of their own: overriding forQuery does not affect them, only
  // common does. The same holds for the three stream operations.
  return next_->QueryChunkedData(common(ctx, req.PluginContext), req, w);
}
kv::Status ContextStepHandler::CallResource(const Context& ctx, const CallResourceRequest& req,
                                            const CallResourceResponseSender& sender) {
  return next_->CallResource(forResource(ctx, req), req, sender);
}
Result<CheckHealthResult> ContextStepHandler::CheckHealth(const Context& ctx, const CheckHealthRequest& req) {
  return next_->CheckHealth(forHealth(ctx, req), req);
}
Result<SubscribeStreamResponse> ContextStepHandler::SubscribeStream(const Context& ctx,
                                                                    const SubscribeStreamRequest& req) {
  return next_->SubscribeStream(common(ctx, req.PluginContext), req);
}
Result<PublishStreamResponse> ContextStepHandler::PublishStream(const Context& ctx, const PublishStreamRequest& req) {
  return next_->PublishStream(common(ctx, req.PluginContext), req);
}
kv::Status ContextStepHandler::RunStream(const Context& ctx, const RunStreamRequest& req,
                                         const StreamPacketSender& sender) {
  return next_->RunStream(common(ctx, req.PluginContext), req, sender);
}

namespace {
// Accepts both Result and kv::Status, since each tests false on failure and offers error(). The
// query pointer stays null, and the status comes from the error alone: a cancellation gives
// kCancelled, no error gives kOk.
template <typename R>
CallOutcome outcomeOf(const R& r) {
  CallOutcome o;
  if (!r) o.err = r.error();
  o.status = RequestStatusFromError(o.err);
  return o;
}
}  // namespace

Result<QueryDataResponse> AroundHandler::QueryData(const Context& ctx, const QueryDataRequest& req) {
  // The lambda captures r by reference, so around must not store the call for later use.
  Result<QueryDataResponse> r;
  around(ctx, req.PluginContext, [&](const Context& c) {
    r = next_->QueryData(c, req);
    CallOutcome o;
    if (r) {
      // Points into the local r, so around may read it only while it runs and must not keep it.
      o.query = &*r;
    } else {
      o.err = r.error();
    }
    // This function sees the answer as well as the error, whereas outcomeOf looks at the error
    // alone.
    o.status = RequestStatusFromQueryDataResponse(o.query, o.err);
    return o;
  });
  return r;
}

kv::Status AroundHandler::QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                           ChunkedDataWriter& w) {
  kv::Status r;
  around(ctx, req.PluginContext, [&](const Context& c) {
    r = next_->QueryChunkedData(c, req, w);
    return outcomeOf(r);
  });
  return r;
}

kv::Status AroundHandler::CallResource(const Context& ctx, const CallResourceRequest& req,
                                       const CallResourceResponseSender& sender) {
  kv::Status r;
  around(ctx, req.PluginContext, [&](const Context& c) {
    r = next_->CallResource(c, req, sender);
    return outcomeOf(r);
  });
  return r;
}

Result<CheckHealthResult> AroundHandler::CheckHealth(const Context& ctx, const CheckHealthRequest& req) {
  Result<CheckHealthResult> r;
  around(ctx, req.PluginContext, [&](const Context& c) {
    r = next_->CheckHealth(c, req);
    return outcomeOf(r);
  });
  return r;
}

Result<SubscribeStreamResponse> AroundHandler::SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) {
  Result<SubscribeStreamResponse> r;
  around(ctx, req.PluginContext, [&](const Context& c) {
    r = next_->SubscribeStream(c, req);
    return outcomeOf(r);
  });
  return r;
}

Result<PublishStreamResponse> AroundHandler::PublishStream(const Context& ctx, const PublishStreamRequest& req) {
  Result<PublishStreamResponse> r;
  around(ctx, req.PluginContext, [&](const Context& c) {
    r = next_->PublishStream(c, req);
    return outcomeOf(r);
  });
  return r;
}

kv::Status AroundHandler::RunStream(const Context& ctx, const RunStreamRequest& req, const StreamPacketSender& sender) {
  kv::Status r;
  around(ctx, req.PluginContext, [&](const Context& c) {
    // Returns when the stream ends, so around spans the whole run and learns the outcome only
    // then.
    r = next_->RunStream(c, req, sender);
    return outcomeOf(r);
  });
  return r;
}

}  // namespace kv::sdk::backend
