// A test-only plugin that serves the protocol with no handlers: only the
// diagnostics group, so the serving layer's own behaviour can be checked.
#include "sdk/grpcplugin/serve.h"
#include "sdk/log/logger.h"

int main() {
  kv::sdk::grpcplugin::ServeOpts opts;
  if (auto served = kv::sdk::grpcplugin::Serve(opts); !served) {
    kv::sdk::log::Default().Error("Plugin serve failed", {"error", served.error()});
    return 1;
  }
  return 0;
}
