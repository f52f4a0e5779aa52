/*
 * Samples a process's descriptors, threads and resident memory from its /proc entries. Each call
 * reads afresh and keeps nothing, so a test has to compare two readings; a process that inspects
 * itself also counts the descriptor opened to list its own fd directory.
 */
#include "tests/support/process_stats.h"

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kv::test {
namespace {

// Yields 0 when the directory cannot be opened, as for a process that has gone; the dot test
// leaves out "." and "..".
int countEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

int OpenFileDescriptors(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }

std::string DescriptorKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A descriptor may be closed between the listing and the reading of its link; it is left out.
    if (ec) continue;
    // "socket:[1234]" and "pipe:[1234]" name one object each: count the kind.
    if (const auto colon = target.find(":["); colon != std::string::npos && !target.starts_with("anon_inode")) {
      target.resize(colon);
    }
    ++kinds[target];
  }
  std::string out;
  for (const auto& [kind, count] : kinds) out += kind + ": " + std::to_string(count) + "\n";
  return out;
}

int ThreadCount(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/task"); }

long ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // atol skips the padding and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace kv::test
