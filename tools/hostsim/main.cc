// hostsim: a command-line host for the plugin (see --help).
#include <iostream>
#include <string>
#include <vector>

#include "hostsim/commands.h"
#include "hostsim/options.h"
#include "hostsim/run.h"

// Parses the arguments and hands them to Run, whose result becomes the exit code. Bad arguments
// exit with 2 and a message on stderr; help goes to stdout and exits with 0.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = hostsim::ParseArgs(args, hostsim::DefaultCommands());
  if (!options) {
    std::cerr << "hostsim: error: " << options.error().Message() << "\n";
    return 2;
  }
  if (options->help) {
    std::cout << hostsim::Usage(hostsim::DefaultCommands());
    return 0;
  }
  return hostsim::Run(*options, std::cout, std::cerr);
}
