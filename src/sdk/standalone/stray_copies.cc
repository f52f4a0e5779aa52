#include "sdk/standalone/stray_copies.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/file.h"
#include "base/json_reader.h"

namespace kv::sdk::standalone {

namespace fs = std::filesystem;

const ErrorKind kNoExecutable{"no executable in plugin.json"};

namespace {

Result<std::string> executableIn(const fs::path& plugin_json) {
  std::error_code ec;
  if (!fs::exists(plugin_json, ec)) return Fail(Error::New("no " + plugin_json.string()).WithKind(kNoExecutable));
  auto text = base::ReadFileUpTo(plugin_json.string(), 1 << 20);
  if (!text) return Fail(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return Fail(doc.error());
  auto it = doc->is_object() ? doc->find("executable") : doc->end();
  if (it == doc->end() || !it->is_string() || it->get<std::string>().empty()) {
    return Fail(Error::New("no executable in " + plugin_json.string()).WithKind(kNoExecutable));
  }
  return it->get<std::string>();
}

// The canonical form of `path`, or `path` itself when it cannot be resolved.
std::string canonical(const std::string& path) {
  std::error_code ec;
  const fs::path c = fs::weakly_canonical(path, ec);
  return ec ? path : c.string();
}

}  // namespace

Result<std::string> PluginExecutablePath(const std::string& plugin_dir) {
  const fs::path dir(plugin_dir);
  // Any failure here, not just a missing file, leads to the nested datasource file, whose error is
  // then the one returned.
  if (auto exe = executableIn(dir / "plugin.json")) return (dir / *exe).string();
  auto exe = executableIn(dir / "datasource" / "plugin.json");
  if (!exe) return Fail(exe.error());
  if (!exe->starts_with("../")) return Fail("datasource should reference executable in root folder");
  // The nested path is relative to "datasource", so dropping "../" makes it relative to the plugin
  // directory: "../gpx_app" gives "gpx_app" there.
  return (dir / exe->substr(3)).string();
}

std::vector<pid_t> FindStrayCopies(const std::string& proc_root, const std::string& executable, pid_t self,
                                   pid_t parent) {
  // A copy is the process running this very executable file, never one whose
  // command line merely contains its name (an editor, a shell, a tail -f):
  // what is killed here gets SIGKILL.
  const std::string want = canonical(executable);
  // The kernel marks an executable that was replaced or removed after start.
  const std::string want_replaced = want + " (deleted)";
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [ptr, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are numbers throughout are processes; "self" and "meminfo" are passed over.
    if (perr != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    // The caller may run the same executable and would otherwise be in its own kill list.
    if (pid == self || pid == parent) continue;
    std::error_code lerr;
    const fs::path exe = fs::read_symlink(it->path() / "exe", lerr);
    if (lerr) continue;  // gone, a kernel thread, or another user's process
    if (exe.string() == want || exe.string() == want_replaced) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void KillStrayCopies(const std::string& plugin_dir, const log::Logger& logger, std::ostream& out) {
  auto exe = PluginExecutablePath(plugin_dir);
  if (!exe) {
    if (IsKind(exe.error(), kNoExecutable)) {
      out << "missing executable in plugin.json (standalone)" << std::endl;
    } else {
      out << "Error finding processes " << exe.error().Message() << std::endl;
    }
    return;
  }
  for (pid_t pid : FindStrayCopies("/proc", *exe, ::getpid(), ::getppid())) {
    logger.Info("Killing process: " + std::to_string(pid));
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
      out << "Error: " << std::strerror(errno) << std::endl;
    }
  }
}

}  // namespace kv::sdk::standalone
