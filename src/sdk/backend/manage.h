#pragma once
// Serving a plugin from its handlers: trace shutdown on every way out, the
// fixed chain of request middlewares in front of the handlers, and the
// choice between normal serving and the developer modes.
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/backend/handler.h"
#include "sdk/grpcplugin/serve_opts.h"
#include "sdk/tracing/span.h"

namespace kv::sdk::backend {

struct ManageOpts {
  grpcplugin::GRPCSettings GRPCSettings;
  // Extra resource attributes of exported traces.
  tracing::Attributes CustomAttributes;
  // Run after the default request middlewares.
  std::vector<HandlerMiddleware> HandlerMiddlewares;
  // The "-standalone" option: serve as a standalone developer server.
  bool Standalone = false;
};

// The default request middlewares followed by `extra`, around `handlers`.
// Fails with "failed to create handler with middlewares: %w".
Result<std::shared_ptr<MiddlewareHandler>> HandlerWithMiddlewares(Handlers handlers,
                                                                  const std::vector<HandlerMiddleware>& extra);

// Serves `handlers`: as a standalone server when asked and its settings
// resolve, as the host's stand-in for a running standalone server when one
// is recorded, else under the host until it shuts the plugin down. The
// process-wide tracer is flushed on every way out.
kv::Status Manage(const std::string& plugin_id, Handlers handlers, const ManageOpts& opts);

}  // namespace kv::sdk::backend
