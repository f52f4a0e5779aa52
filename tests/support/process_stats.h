#pragma once
// What a running process holds, read from /proc: for tests that check that
// load or faults leave nothing behind.
#include <sys/types.h>

namespace kv::test {

int OpenFileDescriptors(pid_t pid);
int ThreadCount(pid_t pid);
// Resident memory in KiB, or -1.
long ResidentKiB(pid_t pid);

}  // namespace kv::test
