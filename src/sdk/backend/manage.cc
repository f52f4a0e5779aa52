#include "sdk/backend/manage.h"

#include "sdk/backend/middlewares.h"
#include "sdk/backend/tracing_setup.h"
#include "sdk/grpcplugin/serve.h"
#include "sdk/log/logger.h"

namespace kv::sdk::backend {

Result<std::shared_ptr<MiddlewareHandler>> HandlerWithMiddlewares(Handlers handlers,
                                                                  const std::vector<HandlerMiddleware>& extra) {
  std::vector<HandlerMiddleware> chain = DefaultHandlerMiddlewares();
  chain.insert(chain.end(), extra.begin(), extra.end());
  auto h = HandlerFromMiddlewares(NewHandlerDispatcher(std::move(handlers)), chain);
  if (!h) return Fail(Error::Wrap("failed to create handler with middlewares", h.error()));
  return h;
}

kv::Status Manage(const std::string& plugin_id, Handlers handlers, const ManageOpts& opts) {
  struct FlushOnExit {
    ~FlushOnExit() { ShutdownTracer(); }
  } flush;

  auto handler = HandlerWithMiddlewares(handlers, opts.HandlerMiddlewares);
  if (!handler) return Fail(handler.error());
  std::shared_ptr<Handler> h = *handler;

  grpcplugin::ServeOpts serve;
  if (handlers.CheckHealthHandler) serve.CheckHealthHandler = h;
  if (handlers.CallResourceHandler) serve.CallResourceHandler = h;
  if (handlers.QueryDataHandler) serve.QueryDataHandler = h;
  if (handlers.QueryChunkedDataHandler) serve.QueryChunkedDataHandler = h;
  if (handlers.StreamHandler) serve.StreamHandler = h;
  serve.GRPCSettings = opts.GRPCSettings;

  if (opts.Standalone) {
    log::Default().Warn("Standalone mode is not available in this build; serving under the host",
                        {"pluginId", plugin_id});
  }
  return grpcplugin::Serve(serve);
}

}  // namespace kv::sdk::backend
