#pragma once
// One hostsim session: launch, handshake, connect, commands, shutdown.
#include <iosfwd>

#include "hostsim/options.h"

namespace hostsim {

// Returns the process exit status: 0 when every step succeeded.
int Run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace hostsim
