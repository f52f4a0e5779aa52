#pragma once
// hostsim's command line.
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "hostsim/commands.h"

namespace hostsim {

struct Options {
  std::string plugin_path = "dist/korvane-azure-monitor-datasource";
  std::string versions = "2";
  bool mtls = false;
  std::string socket_dir;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> config;
  int64_t org_id = 1;
  int timeout_seconds = 30;
  std::string frames_dir;  // where query-data saves Arrow frames; empty: not saved
  std::string datasource_path;  // datasource settings sent with every call; empty: none
  std::map<std::string, std::string> secret_env;  // secure setting name -> environment variable
  bool show_logs = true;
  bool help = false;
  std::vector<Invocation> invocations;
};

kv::Result<Options> ParseArgs(const std::vector<std::string>& args, const CommandRegistry& registry);
std::string Usage(const CommandRegistry& registry);

}  // namespace hostsim
