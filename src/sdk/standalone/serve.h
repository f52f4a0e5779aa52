#pragma once
// The standalone developer modes: a server that a developer runs (under a
// debugger, say) on a TCP address recorded in the plugin directory, and the
// stand-in that the host starts meanwhile, which only points the host at it.
#include <string>

#include "base/error.h"
#include "sdk/grpcplugin/serve_opts.h"

namespace kv::sdk::standalone {

// Serves the plugin services on `address` (":<port>" listens on loopback
// only) without handshake or platform services until SIGINT or SIGTERM.
// Writes standalone.txt and pid.txt (mode 0600) to `dir` first and, on every
// way out, removes them and kills the copies that the host started.
kv::Status GracefulStandaloneServe(const grpcplugin::ServeOpts& opts, const std::string& address,
                                   const std::string& dir);

// The gRPC listening address of a standalone address: an empty host means
// this machine's loopback interface.
std::string ListenAddress(const std::string& address);

// Client mode: prints the handshake line for `address`, then a reminder
// every 10 seconds, until the host ends the process. Does not return.
[[noreturn]] void RunDummyPluginLocator(const std::string& address, long pid);

}  // namespace kv::sdk::standalone
