/*
 * Each operation asks the instance manager for the instance of the request's plugin context, then
 * looks for the handler role it needs on that object. The role method's result is returned as it
 * is, and an instance without the role gives the unimplemented error. A failed lookup is passed on
 * as an error, except that QueryData and CheckHealth can turn it into a response. The local shared
 * pointer keeps the instance alive until the call returns, even if a cache replaces it meanwhile.
 */
#include "sdk/instancemgmt/auto_manager.h"

namespace kv::sdk::instancemgmt {

namespace {

// Casts across from Instance to a role the object also inherits, giving null when it has none. The
// returned pointer owns nothing, so it's valid only while the caller holds `instance`.
template <typename Role>
Role* as(const InstancePtr& instance) {
  return dynamic_cast<Role*>(instance.get());
}

}  // namespace

Result<backend::QueryDataResponse> Manager::QueryData(const Context& ctx, const backend::QueryDataRequest& req) {
  auto instance = im_->Get(ctx, req.PluginContext);
  if (!instance) {
    // Only the first query gets an entry: with queries A and B, the response holds A alone. With
    // no queries there is no RefID to answer under, so the error is returned as a failure.
    if (!req.Queries.empty() && SourceInChain(instance.error())) {
      backend::QueryDataResponse resp;
      resp.Responses[req.Queries.front().RefID] = backend::ErrorResponseWithErrorSource(instance.error());
      return resp;
    }
    return Fail(instance.error());
  }
  auto* h = as<backend::QueryDataHandler>(*instance);
  if (!h) return Fail(backend::ErrUnimplemented());
  return h->QueryData(ctx, req);
}

kv::Status Manager::QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                                     backend::ChunkedDataWriter& w) {
  auto instance = im_->Get(ctx, req.PluginContext);
  if (!instance) return Fail(instance.error());
  auto* h = as<backend::QueryChunkedDataHandler>(*instance);
  if (!h) return Fail(backend::ErrUnimplemented());
  return h->QueryChunkedData(ctx, req, w);
}

kv::Status Manager::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                                 const backend::CallResourceResponseSender& sender) {
  auto instance = im_->Get(ctx, req.PluginContext);
  if (!instance) return Fail(instance.error());
  auto* h = as<backend::CallResourceHandler>(*instance);
  if (!h) return Fail(backend::ErrUnimplemented());
  return h->CallResource(ctx, req, sender);
}

Result<backend::CheckHealthResult> Manager::CheckHealth(const Context& ctx, const backend::CheckHealthRequest& req) {
  auto instance = im_->Get(ctx, req.PluginContext);
  if (!instance) {
    return backend::CheckHealthResult{.Status = backend::HealthStatus::kError, .Message = instance.error().Message()};
  }
  auto* h = as<backend::CheckHealthHandler>(*instance);
  if (!h) return Fail(backend::ErrUnimplemented());
  return h->CheckHealth(ctx, req);
}

Result<backend::SubscribeStreamResponse> Manager::SubscribeStream(const Context& ctx,
                                                                  const backend::SubscribeStreamRequest& req) {
  auto instance = im_->Get(ctx, req.PluginContext);
  if (!instance) return Fail(instance.error());
  // PublishStream and RunStream look for this same role, so an instance without it answers all
  // three stream calls as unimplemented.
  auto* h = as<backend::StreamHandler>(*instance);
  if (!h) return Fail(backend::ErrUnimplemented());
  return h->SubscribeStream(ctx, req);
}

Result<backend::PublishStreamResponse> Manager::PublishStream(const Context& ctx,
                                                              const backend::PublishStreamRequest& req) {
  auto instance = im_->Get(ctx, req.PluginContext);
  if (!instance) return Fail(instance.error());
  auto* h = as<backend::StreamHandler>(*instance);
  if (!h) return Fail(backend::ErrUnimplemented());
  return h->PublishStream(ctx, req);
}

kv::Status Manager::RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                              const backend::StreamPacketSender& sender) {
  auto instance = im_->Get(ctx, req.PluginContext);
  if (!instance) return Fail(instance.error());
  auto* h = as<backend::StreamHandler>(*instance);
  if (!h) return Fail(backend::ErrUnimplemented());
  return h->RunStream(ctx, req, sender);
}

}  // namespace kv::sdk::instancemgmt
