// Edge coverage for AFL++ from GCC's basic-block callbacks
// (-fsanitize-coverage=trace-pc), written into the map of the AFL++
// runtime. AFL++'s own GCC plugin must match the compiler's exact build,
// which a distribution's compiler update breaks; GCC's built-in callback
// does not. Each block is named by its offset in the executable (the
// targets link statically), so the names do not depend on where the
// executable is loaded, and an edge is the pair of consecutive blocks as
// in AFL's classic instrumentation.
#include <cstdint>

extern "C" {
extern uint8_t* __afl_area_ptr;
extern char __executable_start;
}

namespace {

constexpr uintptr_t kMapMask = (1u << 16) - 1;  // the runtime's default 64 KiB map
thread_local uintptr_t prev_block = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) -
                       reinterpret_cast<uintptr_t>(&__executable_start);
  const uintptr_t block = ((pc ^ (pc >> 15)) * 0x9E3779B1u >> 16) & kMapMask;
  __afl_area_ptr[block ^ prev_block]++;
  prev_block = block >> 1;
}
