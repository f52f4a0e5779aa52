#pragma once
// Stopping the copies of the plugin that the host started while a
// standalone server ran: they only echo the server's address, and once it
// is gone the host must start real ones again. A copy is recognised by the
// executable it runs, never by its command line, so that an editor or a
// shell that merely mentions the name is left alone.
#include <sys/types.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/log/logger.h"

namespace kv::sdk::standalone {

// Neither plugin.json names an executable (or the datasource one is absent).
extern const ErrorKind kNoExecutable;

// The executable named by the plugin.json of `plugin_dir` (or of its
// "datasource" sub-directory, where it must begin with "../": "datasource
// should reference executable in root folder"), as a path in `plugin_dir`.
Result<std::string> PluginExecutablePath(const std::string& plugin_dir);

// Processes under `proc_root` (normally "/proc") whose executable is exactly
// `executable` (also when that file was replaced since it started), other
// than `self` and `parent`, in ascending order.
std::vector<pid_t> FindStrayCopies(const std::string& proc_root, const std::string& executable, pid_t self,
                                   pid_t parent);

// Kills (SIGKILL) the stray copies of the plugin in `plugin_dir`, logging
// "Killing process: %d" for each. Failures are reported on `out` ("missing
// executable in plugin.json (standalone)", or "Error finding processes" and
// the cause) and otherwise ignored.
void KillStrayCopies(const std::string& plugin_dir, const log::Logger& logger, std::ostream& out = std::cout);

}  // namespace kv::sdk::standalone
