#include "sdk/backend/cpu_profiler.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace kv::sdk::backend {

namespace {

constexpr int kHz = 100;
constexpr int kMaxDepth = 64;
constexpr size_t kSlots = 4096;  // 40 s of one busy core between drains: plenty
constexpr auto kDrainInterval = std::chrono::milliseconds(50);

enum SlotState : uint32_t { kFree = 0, kWriting = 1, kReady = 2 };

struct Slot {
  std::atomic<uint32_t> state{kFree};
  int depth = 0;
  void* pcs[kMaxDepth];
};

// Shared with the signal handler: fixed storage, atomics only.
std::array<Slot, kSlots> g_slots;
std::atomic<uint64_t> g_next{0};
std::atomic<uint64_t> g_dropped{0};
std::atomic<bool> g_sampling{false};
std::atomic<bool> g_in_use{false};

uintptr_t interruptedPC(void* uc) {
  auto* ctx = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(ctx->uc_mcontext.pc);
#else
  (void)ctx;
  return 0;
#endif
}

void onSigprof(int, siginfo_t*, void* uc) {
  if (!g_sampling.load(std::memory_order_acquire)) return;
  const int saved_errno = errno;
  Slot& slot = g_slots[g_next.fetch_add(1, std::memory_order_relaxed) % kSlots];
  uint32_t expected = kFree;
  if (!slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    errno = saved_errno;
    return;
  }
  void* raw[kMaxDepth + 4];
  const int n = backtrace(raw, kMaxDepth + 4);
  // Drop the handler's own frames: the stack starts at the interrupted
  // instruction, which the signal frame reports exactly.
  const uintptr_t pc = interruptedPC(uc);
  int first = n;
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<uintptr_t>(raw[i]) == pc) {
      first = i;
      break;
    }
  }
  int depth = 0;
  if (first == n) {
    // Not found (no unwind information across the signal frame): the
    // interrupted instruction alone still places the sample.
    if (pc != 0) slot.pcs[depth++] = reinterpret_cast<void*>(pc);
  } else {
    for (int i = first; i < n && depth < kMaxDepth; ++i) slot.pcs[depth++] = raw[i];
  }
  slot.depth = depth;
  slot.state.store(kReady, std::memory_order_release);
  errno = saved_errno;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The unwinder loads its library on first use, which must not happen
    // inside the signal handler.
    void* warm[4];
    backtrace(warm, 4);
    struct sigaction sa {};
    sa.sa_sigaction = &onSigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Stays installed: a signal still in flight after a profile must never
    // meet the default action, which ends the process.
    sigaction(SIGPROF, &sa, nullptr);
  });
}

void setTimer(int hz) {
  itimerval t{};
  if (hz > 0) {
    t.it_interval.tv_usec = 1000000 / hz;
    t.it_value = t.it_interval;
  }
  setitimer(ITIMER_PROF, &t, nullptr);
}

void drain(CpuProfile& out) {
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) != kReady) continue;
    std::vector<uintptr_t> stack(slot.depth);
    for (int i = 0; i < slot.depth; ++i) stack[i] = reinterpret_cast<uintptr_t>(slot.pcs[i]);
    slot.state.store(kFree, std::memory_order_release);
    if (!stack.empty()) ++out.stacks[std::move(stack)];
  }
}

}  // namespace

Result<CpuProfile> ProfileCPU(std::chrono::nanoseconds duration, const std::function<bool()>& stop) {
  bool idle = false;
  if (!g_in_use.compare_exchange_strong(idle, true)) return Fail("cpu profiling already in use");
  installHandler();

  CpuProfile out;
  out.period = std::chrono::nanoseconds(1000000000 / kHz);
  out.start = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  const uint64_t dropped_before = g_dropped.load();
  g_sampling.store(true, std::memory_order_release);
  setTimer(kHz);
  while (std::chrono::steady_clock::now() - started < duration && !(stop && stop())) {
    std::this_thread::sleep_for(kDrainInterval);
    drain(out);
  }
  setTimer(0);
  g_sampling.store(false, std::memory_order_release);
  out.duration = std::chrono::steady_clock::now() - started;
  // A handler that began before sampling stopped may still be writing.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  drain(out);
  out.dropped = g_dropped.load() - dropped_before;
  g_in_use.store(false);
  return out;
}

}  // namespace kv::sdk::backend
