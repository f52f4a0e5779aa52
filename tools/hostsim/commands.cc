/*
 * Turns a list of words into checked command invocations and holds some of the handlers they run.
 * DefaultCommands builds the table of names, argument names, help texts and handlers.
 * ParseInvocations matches the words against such a table and returns either the full list or the
 * first error.
 */
#include "hostsim/commands.h"

#include <signal.h>

#include <charconv>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "hostsim/health_command.h"
#include "hostsim/query_commands.h"
#include "sdk/backend/records.h"

namespace hostsim {

void CommandRegistry::Add(Command command) {
  // The name is copied first because command is moved from in the emplace call, whose arguments
  // are evaluated in no fixed order.
  const std::string name = command.name;
  if (!commands_.emplace(name, std::move(command)).second) {
    throw std::logic_error("hostsim command registered twice: " + name);
  }
}

const Command* CommandRegistry::Find(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

namespace {

kv::Status collectMetrics(CommandContext& c) {
  auto text = c.session.CollectMetrics();
  if (!text) return kv::Fail(text.error());
  c.out << "CollectMetrics:\n" << *text;
  if (!text->empty() && text->back() != '\n') c.out << "\n";
  return {};
}

kv::Status interrupt(CommandContext& c) {
  c.process.Signal(SIGINT);
  c.out << "interrupt: sent SIGINT to the plugin\n";
  // Give the plugin a moment to take the signal before the next call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return {};
}

kv::Status sleepFor(CommandContext& c) {
  int ms = 0;
  const std::string& a = c.args.at(0);
  const auto [ptr, ec] = std::from_chars(a.data(), a.data() + a.size(), ms);
  // The whole word must be a number of zero or more: "250" passes, "250ms" fails because ptr stops
  // at the m, and "-5" parses but fails the sign check.
  if (ec != std::errc() || ptr != a.data() + a.size() || ms < 0) return kv::Fail("sleep: not a duration in ms: " + a);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return {};
}

}  // namespace

CommandRegistry& DefaultCommands() {
  // Built once, on the first call, and never deleted, so the Command pointers kept in invocations
  // stay usable until the process ends.
  static CommandRegistry* registry = [] {
    auto* r = new CommandRegistry();
    r->Add({"check-health", {}, "call /pluginv2.Diagnostics/CheckHealth and print the status, message and details",
            CheckHealthCommand});
    r->Add({"collect-metrics", {}, "call /pluginv2.Diagnostics/CollectMetrics and print the metrics", collectMetrics});
    r->Add({"interrupt", {}, "send the plugin an interrupt signal (it must keep serving)", interrupt});
    r->Add({"sleep", {"MS"}, "wait MS milliseconds", sleepFor});
    r->Add({"query-data", {"FILE"},
            "call /pluginv2.Data/QueryData with the queries of a JSON file and print the answers "
            "(frames as tables in the JSON format)",
            QueryDataCommand});
    r->Add({"call-resource", {"METHOD", "PATH"},
            "call /pluginv2.Resource/CallResource (PATH may carry ?query) and print the answer",
            CallResourceCommand});
    r->Add({"call-resource-body", {"METHOD", "PATH", "FILE"}, "call-resource with the body read from FILE",
            CallResourceWithBodyCommand});
    return r;
  }();
  return *registry;
}

kv::Result<std::vector<Invocation>> ParseInvocations(const CommandRegistry& registry,
                                                     const std::vector<std::string>& words) {
  std::vector<Invocation> out;
  for (size_t i = 0; i < words.size();) {
    const Command* cmd = registry.Find(words[i]);
    if (!cmd) return kv::Fail("unknown command \"" + words[i] + "\" (see --help)");
    Invocation inv{cmd, {}};
    ++i;
    // Takes one word per argument name, even a word that is itself a command name. With "sleep 50
    // interrupt", sleep takes "50" and leaves i at 2, where the outer loop looks up "interrupt".
    for (size_t k = 0; k < cmd->arg_names.size(); ++k, ++i) {
      if (i >= words.size()) return kv::Fail(cmd->name + ": missing argument " + cmd->arg_names[k]);
      inv.args.push_back(words[i]);
    }
    out.push_back(std::move(inv));
  }
  return out;
}

}  // namespace hostsim
