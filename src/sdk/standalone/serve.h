#pragma once
// The standalone developer modes: a server that a developer runs (under a
// debugger, say) on a TCP address recorded in the plugin directory, and the
// stand-in that the host starts meanwhile, which only points the host at it.
#include <functional>
#include <string>

#include "base/error.h"
#include "sdk/grpcplugin/plugin_server.h"
#include "sdk/grpcplugin/serve_opts.h"

namespace kv::sdk::standalone {

// Serves the plugin services on `address` without handshake or platform
// services until SIGINT or SIGTERM, or until serving ends by itself (the
// server is asked to shut down). Writes standalone.txt and pid.txt (mode
// 0600) to `dir` first and, on every way out, removes them and kills the
// copies that the host started. `on_serving`, when given, is called with the
// server once it serves.
//
// The host's Shutdown is not served here: the host calls it on every copy it
// stops, and a developer's server must outlive the host's restarts.
kv::Status GracefulStandaloneServe(const grpcplugin::ServeOpts& opts, const std::string& address,
                                   const std::string& dir,
                                   const std::function<void(grpcplugin::PluginServer&)>& on_serving = nullptr);

// The gRPC listening address of a standalone address: an empty host means
// this machine's loopback interface, never every interface, since the
// server has no TLS and no authentication.
std::string ListenAddress(const std::string& address);

// Client mode: prints the handshake line for `address`, then a reminder
// every 10 seconds, until the host ends the process. Does not return.
[[noreturn]] void RunDummyPluginLocator(const std::string& address, long pid);

}  // namespace kv::sdk::standalone
