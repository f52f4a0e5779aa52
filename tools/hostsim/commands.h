#pragma once
// The calls hostsim can make, by name. Each command takes a fixed number of
// arguments from the command line; new commands register here.
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "hostsim/host_session.h"
#include "hostsim/plugin_process.h"

namespace hostsim {

struct CommandContext {
  HostSession& session;
  PluginProcess& process;
  std::ostream& out;
  std::vector<std::string> args;
};

struct Command {
  std::string name;
  std::vector<std::string> arg_names;  // fixed arity
  std::string help;
  std::function<kv::Status(CommandContext&)> run;
};

class CommandRegistry {
 public:
  // Adding a name twice is a programming error.
  void Add(Command command);
  const Command* Find(const std::string& name) const;
  const std::map<std::string, Command>& all() const { return commands_; }

 private:
  std::map<std::string, Command> commands_;
};

// check-health, collect-metrics, interrupt, sleep, query-data, call-resource,
// call-resource-body.
CommandRegistry& DefaultCommands();

struct Invocation {
  const Command* command = nullptr;
  std::vector<std::string> args;
};

// Splits the words after the options into commands with their arguments.
kv::Result<std::vector<Invocation>> ParseInvocations(const CommandRegistry& registry,
                                                     const std::vector<std::string>& words);

}  // namespace hostsim
