#pragma once
// The plugin's command-line options and the build-information mode.
// Options are single-dash booleans: "-version", "-version=true", "--version".
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kv::sdk::backend {

struct CommandLine {
  bool buildinfo = false;
  bool version = false;
  bool standalone = false;
  std::vector<std::string> rest;  // arguments after the options
};

struct ParsedCommandLine {
  CommandLine options;
  // Set when the process must end now: 2 for a bad option (the usage text
  // went to `err`), 0 after "-h"/"-help".
  std::optional<int> exit_status;
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, std::string_view program, std::ostream& err);

// The usage text ("Usage of <program>:" and one entry per option).
std::string UsageText(std::string_view program);

// With "-version" or "-buildinfo": prints the version or the build
// information on one line to `out` and gives the exit status (0; 1 after an
// error written to `err`). Nothing to do: nullopt.
std::optional<int> RunBuildInfoMode(const CommandLine& options, std::ostream& out, std::ostream& err);

}  // namespace kv::sdk::backend
