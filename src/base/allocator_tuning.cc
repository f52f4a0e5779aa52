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
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  }
}

}  // namespace kv::base
