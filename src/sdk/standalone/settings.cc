/*
 * Works out the settings for both standalone modes. The server side searches for the plugin
 * directory, then takes the address from the environment or asks the kernel for a free port. The
 * client side takes the address from the same variable or from the file beside its executable,
 * then checks that a recorded process is alive. The two mode switches at the end wrap these
 * resolvers and turn their errors into a printed message and an empty result.
 */
#include "sdk/standalone/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json_reader.h"

namespace kv::sdk::standalone {

namespace fs = std::filesystem;

const ErrorKind kNoStandaloneFile{"standalone.txt file not found"};

namespace {

constexpr size_t kMaxSmallFile = 1 << 20;

// The casts matter: isspace is undefined for negative char values, which bytes above 127 can be.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The file's content, or nullopt when it does not exist.
Result<std::optional<std::string>> readIfExists(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as absent. Other stat failures fall through to the read, so that they
  // surface as errors and don't pass for a missing file.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto text = base::ReadFileUpTo(path, kMaxSmallFile);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// An unreadable, malformed or non-object file counts as no match, so one bad plugin.json doesn't
// end the search.
bool isPluginJSONOf(const fs::path& file, const std::string& plugin_id) {
  auto text = base::ReadFileUpTo(file.string(), kMaxSmallFile);
  if (!text) return false;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("id");
  return it != doc->end() && it->is_string() && it->get<std::string>() == plugin_id;
}

// Depth-first in lexical order; unreadable directories are passed over.
std::optional<fs::path> walk(const fs::path& dir, const std::string& plugin_id) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Collected first and sorted below, because directory_iterator gives entries in no specified
  // order and the first match wins.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  // Files and directories share one ordering, so a match inside "app" is found before this
  // directory's own "plugin.json" is looked at. Skipping symbolic links also keeps a link cycle
  // from recursing forever.
  for (const auto& e : entries) {
    if (e.is_symlink(ec)) continue;
    if (e.is_directory(ec)) {
      if (auto found = walk(e.path(), plugin_id)) return found;
    } else if (e.path().filename() == "plugin.json" && isPluginJSONOf(e.path(), plugin_id)) {
      return dir;
    }
  }
  return std::nullopt;
}

}  // namespace

// "my-app" gives KV_PLUGIN_GRPC_ADDRESS_MY_APP. Characters other than "-" are only upper-cased, so
// a dot stays a dot, and "my_app" shares the variable of "my-app".
std::string AddressVariable(const std::string& plugin_id) {
  std::string name = "KV_PLUGIN_GRPC_ADDRESS_";
  for (char c : plugin_id) name.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return name;
}

Result<std::string> FindPluginDir(const std::string& start, const std::string& plugin_id) {
  fs::path root(start);
  // The order matters: "/src/app/pkg" first becomes "/src/app", and only then is "dist" looked
  // for, giving "/src/app/dist" if that exists.
  if (root.filename() == "pkg") root = root.parent_path();
  std::error_code ec;
  if (fs::is_directory(root / "dist", ec)) root /= "dist";
  // The start itself may be the plugin directory.
  if (isPluginJSONOf(root / "plugin.json", plugin_id)) return root.string();
  if (auto found = walk(root, plugin_id)) return found->string();
  return Fail("plugin directory not found for plugin ID: " + plugin_id);
}

Result<std::string> FreePortAddress() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::New(std::string("get free port: socket: ") + std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays zero, which asks the kernel to pick a port; getsockname then reads the choice
  // back into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::New(std::string("get free port: listen tcp 127.0.0.1:0: ") + std::strerror(err)));
  }
  ::close(fd);
  // The port is held in network byte order. The socket is already closed, so the port isn't
  // reserved and another process may take it before the server binds.
  return ":" + std::to_string(ntohs(addr.sin_port));
}

Result<ServerSettings> ResolveServerSettings(const std::string& plugin_id, const base::EnvLookup& env,
                                             const std::string& working_dir) {
  auto dir = FindPluginDir(working_dir, plugin_id);
  if (!dir) return Fail(dir.error());
  ServerSettings s{.address = env(AddressVariable(plugin_id)).value_or(""), .dir = *dir};
  // An unset variable and an empty one are treated alike.
  if (s.address.empty()) {
    auto free = FreePortAddress();
    if (!free) return Fail(free.error());
    s.address = *free;
  }
  return s;
}

Result<ClientSettings> ResolveClientSettings(const std::string& plugin_id, const base::EnvLookup& env,
                                             const std::string& exe_dir) {
  ClientSettings s;
  s.address = env(AddressVariable(plugin_id)).value_or("");
  if (s.address.empty()) {
    const std::string path = (fs::path(exe_dir) / kAddressFile).string();
    auto text = readIfExists(path);
    if (!text) return Fail(Error::Wrap("read standalone file", text.error()));
    // A missing or zero-length file is the quiet case; one holding only white space fails below
    // with an error that gets printed.
    if (!*text || (*text)->empty()) return Fail(Error::New(kNoStandaloneFile.name).WithKind(kNoStandaloneFile));
    s.address = trimmed(**text);
    if (s.address.empty()) return Fail("address is empty");
  }

  // Checked even when the address came from the variable. A missing or blank file leaves pid at 0.
  auto pid_text = readIfExists((fs::path(exe_dir) / kPIDFile).string());
  if (!pid_text) return Fail(Error::Wrap("read pid file", pid_text.error()));
  const std::string digits = *pid_text ? trimmed(**pid_text) : "";
  if (digits.empty()) return s;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s.pid);
  // The whole text must be a number: "123abc" parses up to "a" and is refused, as is a value too
  // large for long.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail("could not parse pid: parsing " + base::Quote(digits) + ": invalid syntax");
  }
  // Signal 0 only asks whether the process exists.
  if (s.pid <= 0 || (::kill(static_cast<pid_t>(s.pid), 0) != 0 && errno != EPERM)) {
    // EPERM means that the process exists but may not be signalled, so it counts as running. Zero
    // and negative numbers never reach kill, which would take them for process groups.
    return Fail("standalone server is not running");
  }
  return s;
}

std::optional<ServerSettings> ServerModeEnabled(bool standalone_flag, const std::string& plugin_id,
                                                const base::EnvLookup& env, std::ostream& err) {
  if (!standalone_flag) return std::nullopt;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  auto s = ResolveServerSettings(plugin_id, env, cwd.string());
  if (!s) {
    err << "Error: " << s.error().Message() << "\n";
    return std::nullopt;
  }
  return *s;
}

std::optional<ClientSettings> ClientModeEnabled(const std::string& plugin_id, const base::EnvLookup& env,
                                                std::ostream& err) {
  std::error_code ec;
  // The link leads to the running binary whatever the working directory is, and the address and
  // pid files are looked for beside it.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  auto s = ResolveClientSettings(plugin_id, env, exe.parent_path().string());
  if (!s) {
    if (!IsKind(s.error(), kNoStandaloneFile)) err << "Error: " << s.error().Message() << "\n";
    return std::nullopt;
  }
  return *s;
}

}  // namespace kv::sdk::standalone
