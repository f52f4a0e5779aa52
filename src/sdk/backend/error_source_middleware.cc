/*
 * Settles the error source of each call after the next handler has run. An error returned by the
 * call is checked in settleCallError, which writes "downstream" into the call's cell when it
 * applies. A query that succeeds as a whole is also examined response by response, since single
 * queries can fail inside it. The cell must already be in the context: without it, a downstream
 * failure cannot be recorded and becomes a different error.
 */
#include "sdk/backend/error_source.h"
#include "sdk/backend/middlewares.h"
#include "sdk/backend/status.h"

namespace kv::sdk::backend {

namespace {

// A call error that comes from downstream marks the whole call so.
template <typename R>
R settleCallError(const Context& ctx, R r) {
  // Successes and errors that are not downstream pass through without touching the cell, which
  // therefore keeps the source it had.
  if (r || !IsDownstreamError(r.error())) return r;
  if (auto set = WithSource(ctx, ErrorSource::kDownstream); !set) {
    // The original error stays as the cause, so its marks and facts can still be found further up
    // the chain.
    return Fail(Error::WithCause(
        "failed to set downstream error source: " + r.error().Message() + "\n" + set.error().Message(), r.error()));
  }
  return r;
}

class ErrorSourceMiddleware : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    auto r = settleCallError(ctx, next_->QueryData(ctx, req));
    if (!r) return r;
    // Needed beside all_downstream, which starts true: with no failed response, the call would
    // otherwise be marked downstream.
    bool any_failed = false;
    bool all_downstream = true;
    for (auto& [ref_id, resp] : r->Responses) {
      if (!resp.Error) continue;
      // A source already set by the handler is kept; the error is examined only when there is none
      // that is valid.
      if (!IsValidErrorSource(resp.ErrorSource)) {
        resp.ErrorSource = IsDownstreamError(resp.Error) ? ErrorSource::kDownstream : ErrorSource::kPlugin;
      }
      if (!StatusIsValid(resp.Status)) resp.Status = StatusFromError(resp.Error);
      any_failed = true;
      all_downstream = all_downstream && resp.ErrorSource == ErrorSource::kDownstream;
    }
    // One plugin failure outweighs the rest: with A failing downstream and B in the plugin, the
    // cell is left alone; with A as the only failure, the call is marked downstream.
    if (any_failed && all_downstream) {
      if (auto set = WithSource(ctx, ErrorSource::kDownstream); !set) {
        return Fail(Error::WithCause("failed to set downstream status source: " + set.error().Message(), set.error()));
      }
    }
    return r;
  }
  kv::Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& w) override {
    // Only the returned error is judged here; errors the handler writes through w pass by
    // unexamined.
    return settleCallError(ctx, next_->QueryChunkedData(ctx, req, w));
  }
  kv::Status CallResource(const Context& ctx, const CallResourceRequest& req,
                          const CallResourceResponseSender& sender) override {
    return settleCallError(ctx, next_->CallResource(ctx, req, sender));
  }
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override {
    return settleCallError(ctx, next_->CheckHealth(ctx, req));
  }
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) override {
    return settleCallError(ctx, next_->SubscribeStream(ctx, req));
  }
  Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) override {
    return settleCallError(ctx, next_->PublishStream(ctx, req));
  }
  kv::Status RunStream(const Context& ctx, const RunStreamRequest& req, const StreamPacketSender& sender) override {
    return settleCallError(ctx, next_->RunStream(ctx, req, sender));
  }
};

}  // namespace

HandlerMiddleware NewErrorSourceMiddleware() {
  return [](HandlerPtr next) { return std::make_shared<ErrorSourceMiddleware>(std::move(next)); };
}

}  // namespace kv::sdk::backend
