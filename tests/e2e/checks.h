#pragma once
// Small helpers shared by the end-to-end tests.
#include <sys/stat.h>

#include <string>
#include <vector>

namespace e2e {

// Whether anything (a file, a socket, a dangling link) is at `path`.
inline bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The lines, each ended by a newline: for failure messages.
inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace e2e
