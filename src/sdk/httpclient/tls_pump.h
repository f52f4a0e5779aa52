#pragma once
// Turns an established TLS connection into a plain socket: a socket pair
// whose one end is handed out, while a thread relays its bytes to and from
// the TLS connection. Lets a consumer that only takes sockets (libcurl) talk
// through a TLS tunnel and run its own TLS inside it.
#include <openssl/ssl.h>

#include "base/error.h"

namespace kv::sdk::httpclient {

// Takes ownership of `ssl` and its connected socket `fd` (both non-blocking
// or not; they are made non-blocking). Returns the consumer's end of the
// pair. The relay ends, closing everything, when either side closes.
Result<int> StartTLSPump(SSL* ssl, int fd);

}  // namespace kv::sdk::httpclient
