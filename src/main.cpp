// The plugin executable. It serves the host's plugin protocol; until the
// datasource is wired in, only the diagnostics group is offered.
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
