#pragma once
// What a running process holds, read from /proc: for tests that check that
// load or faults leave nothing behind.
#include <sys/types.h>

#include <string>

namespace kv::test {

int OpenFileDescriptors(pid_t pid);
// The open descriptors by what they are ("socket", "pipe",
// "anon_inode:[eventfd]", a file's path), as "kind: count" lines.
std::string DescriptorKinds(pid_t pid);
int ThreadCount(pid_t pid);
// Resident memory in KiB, or -1.
long ResidentKiB(pid_t pid);

}  // namespace kv::test
