#pragma once
// Where the standalone developer modes find their address and files: the
// plugin directory (searched for the plugin's own plugin.json), the listen
// address (a variable, or a free loopback port) and, for the copy the host
// starts, the address and process ID a standalone server left behind.
#include <ostream>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"

namespace kv::sdk::standalone {

inline constexpr const char* kAddressFile = "standalone.txt";
inline constexpr const char* kPIDFile = "pid.txt";

// "KV_PLUGIN_GRPC_ADDRESS_" and the plugin ID upper-cased, "-" turned into "_".
std::string AddressVariable(const std::string& plugin_id);

// The directory below `start` (searched in lexical order, without following
// symbolic links) that holds a plugin.json whose "id" is `plugin_id`. The
// search starts at the parent when `start` ends in "pkg", and at its "dist"
// sub-directory when there is one. Not found: "plugin directory not found
// for plugin ID: %s".
Result<std::string> FindPluginDir(const std::string& start, const std::string& plugin_id);

// ":" and a TCP port that was free on the loopback interface a moment ago.
Result<std::string> FreePortAddress();

struct ServerSettings {
  std::string address;
  std::string dir;
};

// The standalone server's address (the variable, else a free port) and the
// plugin directory found from `working_dir`.
Result<ServerSettings> ResolveServerSettings(const std::string& plugin_id, const base::EnvLookup& env,
                                             const std::string& working_dir);

struct ClientSettings {
  std::string address;
  long pid = 0;  // 0: not recorded
};

// Marks the quiet case of client mode: no standalone server was ever started.
extern const ErrorKind kNoStandaloneFile;

// The address of a running standalone server: the variable, else
// standalone.txt in `exe_dir`; pid.txt there, when it names a process, must
// name a live one.
Result<ClientSettings> ResolveClientSettings(const std::string& plugin_id, const base::EnvLookup& env,
                                             const std::string& exe_dir);

// The mode switches as start-up asks them: a failure is written to `err` as
// "Error: %s" (the quiet case writes nothing) and switches the mode off.
std::optional<ServerSettings> ServerModeEnabled(bool standalone_flag, const std::string& plugin_id,
                                                const base::EnvLookup& env, std::ostream& err);
std::optional<ClientSettings> ClientModeEnabled(const std::string& plugin_id, const base::EnvLookup& env,
                                                std::ostream& err);

}  // namespace kv::sdk::standalone
