#pragma once
// The plugin's handshake line as the host reads and checks it.
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostsim {

struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string server_cert_der;  // decoded field 6; empty without mutual TLS
  bool multiplex = false;       // field 7 present and "true"
  bool has_field7 = false;
};

struct HandshakeExpectations {
  std::string offered_versions = "2";  // what the host listed
  bool mtls = false;                   // a server certificate must be present
  bool multiplex_requested = false;    // PLUGIN_MULTIPLEX_GRPC was set non-empty
};

// Parses `line` and checks it against what the host asked for.
kv::Result<Handshake> ParseHandshake(std::string_view line, const HandshakeExpectations& expect);

}  // namespace hostsim
