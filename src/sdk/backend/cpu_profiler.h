#pragma once
// A CPU profiler driven by the process CPU-time timer: every 10 ms of CPU
// used by any thread, SIGPROF interrupts the running thread, whose call
// stack the handler copies into a fixed, lock-free buffer; a collector
// thread drains the buffer and counts identical stacks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "base/error.h"

namespace kv::sdk::backend {

struct CpuProfile {
  // Call stacks, leaf first: the interrupted instruction, then return
  // addresses. Each with the number of samples that hit it.
  std::map<std::vector<uintptr_t>, int64_t> stacks;
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds period{0};  // CPU time per sample
  uint64_t dropped = 0;                // samples lost to a full buffer
};

// Profiles the whole process for `duration`, or until `stop` says so
// (checked a few times a second). One profile at a time: a second caller
// gets "cpu profiling already in use".
Result<CpuProfile> ProfileCPU(std::chrono::nanoseconds duration, const std::function<bool()>& stop = {});

}  // namespace kv::sdk::backend
