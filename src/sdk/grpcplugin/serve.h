#pragma once
// Serving under the host: checks the launch environment, listens on a Unix
// socket, prints the handshake line and serves until the host shuts the
// plugin down.
#include "base/error.h"
#include "sdk/grpcplugin/serve_opts.h"

namespace kv::sdk::grpcplugin {

// Returns once the host has shut the plugin down. A launch that is not the
// host's, or a socket, pipe or registration failure, ends the process with
// status 1 after saying why.
kv::Status Serve(const ServeOpts& opts);

}  // namespace kv::sdk::grpcplugin
