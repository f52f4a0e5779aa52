/*
 * Prepares the file system side of a Unix socket. NewUnixSocketPath picks an unused name before
 * the socket is bound, and ApplySocketGroup opens the existing socket file to a group afterwards.
 */
#include "sdk/grpcplugin/unix_socket.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace kv::sdk::grpcplugin {

namespace {

Error sysError(std::string_view what, int err) {
  return Error::WithFacts(std::string(what) + ": " + std::strerror(err), ErrorFacts{.sys_errno = err});
}

}  // namespace

Result<std::string> NewUnixSocketPath(std::string_view dir) {
  std::string base(dir);
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    base = tmp && *tmp ? tmp : "/tmp";
  }
  if (!base.ends_with('/')) base.push_back('/');
  std::string path = base + "pluginXXXXXX";
  // mkstemp replaces the six X's in place, so path then holds the real name, such as "/tmp/plugin"
  // plus six characters.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail(sysError("open " + base + "plugin*", errno));
  ::close(fd);
  // The file only served to find a free name; bind() fails if the path exists.
  if (::unlink(path.c_str()) != 0) return Fail(sysError("remove " + path, errno));
  return path;
}

kv::Status ApplySocketGroup(const std::string& path, std::string_view group) {
  gid_t gid = 0;
  unsigned long number = 0;
  const auto [ptr, ec] = std::from_chars(group.data(), group.data() + group.size(), number);
  // The whole text must be a number: "1000" is used as a gid, while "10a" is looked up as a name.
  if (!group.empty() && ec == std::errc() && ptr == group.data() + group.size()) {
    gid = static_cast<gid_t>(number);
  } else {
    const std::string name(group);
    std::vector<char> buf(16384);
    struct group entry {};
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
    // getgrnam_r returns its error code directly; zero with no entry means the group does not
    // exist.
    if (rc != 0 || found == nullptr) {
      const Error cause = rc != 0 ? sysError("group lookup", rc) : Error::New("group: unknown group " + name);
      return Fail(Error::Wrap("failed to find gid from " + base::Quote(group), cause));
    }
    gid = found->gr_gid;
  }
  int rc = 0;
  do {
    // A uid of -1 leaves the owner unchanged.
    rc = ::chown(path.c_str(), static_cast<uid_t>(-1), gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(sysError("chown " + path, errno));
  // Done after chown, so group access is granted to the new group and not the old one.
  if (::chmod(path.c_str(), 0660) != 0) return Fail(sysError("chmod " + path, errno));
  return {};
}

}  // namespace kv::sdk::grpcplugin
