#pragma once
// hostsim run as its own process, the way a person runs it from a terminal.
#include <string>
#include <vector>

namespace e2e {

// build/hostsim.
std::string HostsimPath();

struct HostsimRun {
  int exit_code = -1;  // -1 when it did not exit by itself (a signal) or did not start
  std::string output;  // standard output and error together
};

// Runs hostsim with `args`, one argument per element (no shell reads them,
// so JSON and paths pass unquoted), and waits for it.
HostsimRun RunHostsim(const std::vector<std::string>& args);

}  // namespace e2e
