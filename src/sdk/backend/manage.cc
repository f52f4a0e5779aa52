/*
 * Wraps a plugin's handlers in one middleware chain and chooses how to serve it. Manage builds the
 * chain first, puts that same object into each slot the plugin filled, and then tests the
 * standalone server mode before the client mode. A chain that cannot be built ends Manage before
 * serving starts.
 */
#include "sdk/backend/manage.h"

#include <iostream>

#include "sdk/backend/middlewares.h"
#include "sdk/backend/tracing_setup.h"
#include "sdk/grpcplugin/serve.h"
#include "sdk/log/logger.h"
#include "sdk/standalone/serve.h"
#include "sdk/standalone/settings.h"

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
  // Declared before the other locals, so it is destroyed after them: the tracer shuts down last,
  // on the early error return too.
  struct FlushOnExit {
    ~FlushOnExit() { ShutdownTracer(); }
  } flush;

  // Passed by copy, not moved, because the fields of handlers are tested again below.
  auto handler = HandlerWithMiddlewares(handlers, opts.HandlerMiddlewares);
  if (!handler) return Fail(handler.error());
  std::shared_ptr<Handler> h = *handler;

  grpcplugin::ServeOpts serve;
  // The chain object implements all operations, so the plugin's own fields decide which ones are
  // offered; an unset handler leaves its slot empty.
  if (handlers.CheckHealthHandler) serve.CheckHealthHandler = h;
  if (handlers.CallResourceHandler) serve.CallResourceHandler = h;
  if (handlers.QueryDataHandler) serve.QueryDataHandler = h;
  if (handlers.QueryChunkedDataHandler) serve.QueryChunkedDataHandler = h;
  if (handlers.StreamHandler) serve.StreamHandler = h;
  serve.GRPCSettings = opts.GRPCSettings;

  const base::EnvLookup env = base::ProcessEnv();
  if (auto server = standalone::ServerModeEnabled(opts.Standalone, plugin_id, env, std::cerr)) {
    return standalone::GracefulStandaloneServe(serve, server->address, server->dir);
  }
  if (auto client = standalone::ClientModeEnabled(plugin_id, env, std::cerr)) {
    standalone::RunDummyPluginLocator(client->address, client->pid);
  }
  return grpcplugin::Serve(serve);
}

}  // namespace kv::sdk::backend
