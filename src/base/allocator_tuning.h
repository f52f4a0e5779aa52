#pragma once
// The C allocator's settings of the plugin process, set once at start-up
// before any thread exists. The benchmarks set the same, so they measure
// the heap the plugin runs with.
namespace kv::base {

// Answers are built in buffers of up to a few MiB each, one after another:
// keep those on the heap and keep freed heap memory, so an answer does not
// map fresh pages and fault on each of them. glibc gives threads that meet
// on the heap arenas of their own, up to eight per core, and memory freed in
// one arena serves none of the others; gRPC and HTTP threads come and go
// under load, so resident memory crept up query after query. Each arena
// also keeps its own high-water mark, so resident memory grows with their
// number: at 64 concurrent 792 KB answers on 15 cores, 15 arenas held about
// 106 MiB and 6 about 95 MiB, for a few percent more CPU. Queries spend most
// of their time waiting on Azure, and the per-thread caches take the small
// blocks, so threads seldom meet on an arena's lock: one arena per two cores,
// from two up to six. An operator's MALLOC_ARENA_MAX still decides.
void TuneAllocatorForAnswers();

}  // namespace kv::base
