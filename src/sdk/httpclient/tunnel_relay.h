#pragma once
// Relays a tunnel (a socket, with a TLS session over it when the tunnel is
// TLS) to a plain local socket in a thread of its own, so that a consumer
// that only takes sockets (libcurl) talks through the tunnel and runs its
// own TLS inside it. The relay ends, closing everything, when either side
// closes.
#include <chrono>
#include <cstdint>

#include <netinet/in.h>
#include <openssl/ssl.h>

#include "base/error.h"

namespace kv::sdk::httpclient {

// The far side of a relay: `fd`, spoken to through `ssl` when set. The
// relay owns both.
struct TunnelEnd {
  int fd = -1;
  SSL* ssl = nullptr;
};

// Relays between `tunnel` and a socket pair; returns the consumer's end.
Result<int> StartSocketPairRelay(TunnelEnd tunnel);

// A loopback hand-over for consumers that insist on connecting a socket
// themselves: returns a fresh socket bound to a loopback port and fills
// `listen_address` with the loopback address where the relay takes exactly
// one connection, the one from that socket, within `accept_limit`; then it
// relays that connection to `tunnel`.
Result<int> StartLoopbackRelay(TunnelEnd tunnel, sockaddr_in& listen_address, std::chrono::milliseconds accept_limit);

}  // namespace kv::sdk::httpclient
