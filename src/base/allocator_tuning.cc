/*
 * Sets process-wide options of glibc's malloc through mallopt.
 */
#include "base/allocator_tuning.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace kv::base {

void TuneAllocatorForAnswers() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  if (!std::getenv("MALLOC_ARENA_MAX")) {
    // An unknown core count reads as 0 and clamps to 2; 8 cores give 4, 15 give 6.
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 6u)));
  }
}

}  // namespace kv::base
