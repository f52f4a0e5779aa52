// The entry of every fuzz target in the AFL++ build: persistent mode with
// the test cases in shared memory. The fork server starts once the target
// is initialised, and each forked process then runs many inputs, so a run
// costs a call instead of a fork and the start of a sanitized process.
// Reproduce a finding with the replay driver of a sanitized build.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// The AFL++ runtime (afl-compiler-rt): the fork server, the persistent loop
// and the shared-memory test case.
extern "C" {
int __afl_persistent_loop(unsigned int max_runs);
void __afl_manual_init(void);
extern unsigned int* __afl_fuzz_len;
extern unsigned char* __afl_fuzz_ptr;
// Asks the runtime for test cases in shared memory instead of a file.
__attribute__((used)) int __afl_sharedmem_fuzzing = 1;
}

// afl-fuzz looks for these in the binary to switch the fork server to a
// persistent, deferred one.
extern "C" __attribute__((used)) const char kv_afl_persistent_signature[] = "##SIG_AFL_PERSISTENT##";
extern "C" __attribute__((used)) const char kv_afl_deferred_signature[] = "##SIG_AFL_DEFER_FORKSRV##";

namespace {

// Inputs run by one forked process before afl-fuzz forks a fresh one, which
// bounds what state left behind by one input can do to the next.
constexpr unsigned kRunsPerProcess = 20000;
constexpr size_t kMaxStdinInput = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  __afl_manual_init();
  static unsigned char stdin_buf[kMaxStdinInput];
  while (__afl_persistent_loop(kRunsPerProcess)) {
    const unsigned char* in = stdin_buf;
    size_t len = 0;
    if (__afl_fuzz_ptr) {
      in = __afl_fuzz_ptr;
      len = *__afl_fuzz_len;
    } else {
      // Without afl-fuzz (or when it gives no shared memory): standard input.
      const ssize_t n = ::read(0, stdin_buf, sizeof stdin_buf);
      len = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // A copy of exactly the input's size, so that reads past it are caught
    // by AddressSanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len == 0 ? 1 : len]);
    if (len > 0) std::memcpy(copy.get(), in, len);
    LLVMFuzzerTestOneInput(len == 0 ? nullptr : copy.get(), len);
  }
  return 0;
}
