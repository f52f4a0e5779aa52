// Encoding of a 1,000,000-row frame (time, nullable float64, text, int64) to
// Arrow and to JSON, and of a 250,000-row frame to Arrow, under the plugin's
// allocator settings.
//
// The Arrow benchmark also copies the same column bytes with plain memcpy
// into a fresh buffer of the same size in every iteration (the least work
// that produces a new blob holding the data) and reports both throughputs
// and their ratio ("ratio"). Both sides of that ratio pay the first touch of
// fresh pages, so it is also compared with a memcpy into a buffer mapped
// and touched once before the loop ("warm_memcpy_MBps", "ratio_warm"): the
// real limit. The goal is a "ratio_warm" of at least 0.5. It also reports the
// peak of heap memory held during one encoding, in multiples of the column
// bytes ("extra_copies"); the goal is at most one extra copy.
// BM_ArrowConsume writes the file the way the reply does, lending the
// frame's buffers, and reports the same "extra_copies" (near 0).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/allocator_tuning.h"
#include "sdk/data/arrow_writer.h"
#include "sdk/data/frame_json.h"

// ---- heap accounting: everything allocated with operator new ------------------
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void account(int64_t delta) {
  const int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  account(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  account(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace kv::sdk::data {
namespace {

constexpr size_t kRows = 1'000'000;

// The plugin's allocator settings: freed heap memory is kept for the next
// answer instead of being unmapped, for blocks up to glibc's ceiling of
// 32 MiB. A frame whose Arrow file stays under that ceiling shows the
// plugin's steady state; the 1,000,000-row frame (36 MB) is above it, so
// each of its encodings maps and faults in fresh pages.
[[maybe_unused]] const bool kPluginAllocator = [] {
  base::TuneAllocatorForAnswers();
  return true;
}();

Frame makeFrame(size_t rows) {
  Frame f("bench", {std::make_shared<Field>("time", std::nullopt, Vector(FieldType::kTime)),
                    std::make_shared<Field>("value", std::nullopt, Vector(FieldType::kNullableFloat64)),
                    std::make_shared<Field>("host", std::nullopt, Vector(FieldType::kString)),
                    std::make_shared<Field>("count", std::nullopt, Vector(FieldType::kInt64))});
  f.RefID = "A";
  auto time = f.Fields[0]->Appender<Time>();
  auto value = f.Fields[1]->Appender<double>();
  auto host = f.Fields[2]->Appender<std::string>();
  auto count = f.Fields[3]->Appender<int64_t>();
  time.Reserve(rows);
  value.Reserve(rows);
  host.Reserve(rows);
  count.Reserve(rows);
  const Time start = Time(std::chrono::seconds(1'700'000'000));
  std::string name;
  for (size_t i = 0; i < rows; ++i) {
    time.Append(start + std::chrono::seconds(i) + std::chrono::nanoseconds(i % 1000));
    if (i % 10 == 0) value.AppendNull();
    else value.Append(static_cast<double>(i) * 0.5);
    name = "host-" + std::to_string(i % 1000);
    host.Append(name);
    count.Append(static_cast<int64_t>(i) * 1'000'000'007);
  }
  return f;
}

const Frame& benchFrame(size_t rows = kRows) {
  static const Frame full = makeFrame(kRows);
  static const Frame quarter = makeFrame(kRows / 4);
  return rows == kRows ? full : quarter;
}

// The column buffers as the Arrow body holds them.
std::vector<std::pair<const void*, size_t>> columnBuffers(const Frame& f) {
  std::vector<std::pair<const void*, size_t>> out;
  for (const auto& field : f.Fields) {
    if (field->Nullable()) out.emplace_back(field->Validity().data(), field->Validity().size());
    if (StorageOf(field->Type()) == StorageKind::kBytes) {
      out.emplace_back(field->Offsets(), (field->DenseRows() + 1) * sizeof(int32_t));
    }
    out.emplace_back(field->Values().data(), field->Values().size());
  }
  return out;
}

void BM_ArrowEncode(benchmark::State& state) {
  const Frame& frame = benchFrame(static_cast<size_t>(state.range(0)));
  const auto buffers = columnBuffers(frame);
  size_t bytes = 0;
  for (const auto& b : buffers) bytes += b.second;

  double encode_s = 0, copy_s = 0, warm_s = 0;
  int64_t peak_extra = 0;
  std::string warm(bytes, '\0');  // mapped and touched once
  for (auto _ : state) {
    const int64_t base = g_live.load();
    g_peak.store(base);
    const auto t0 = std::chrono::steady_clock::now();
    auto blob = MarshalArrow(frame);
    const auto t1 = std::chrono::steady_clock::now();
    peak_extra = std::max(peak_extra, g_peak.load() - base);
    benchmark::DoNotOptimize(blob->data());

    std::string copy;
    copy.resize_and_overwrite(bytes, [&](char* p, size_t n) {
      for (const auto& [src, len] : buffers) {
        std::memcpy(p, src, len);
        p += len;
      }
      return n;
    });
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(copy.data());
    char* w = warm.data();
    for (const auto& [src, len] : buffers) {
      std::memcpy(w, src, len);
      w += len;
    }
    benchmark::DoNotOptimize(warm.data());
    const auto t3 = std::chrono::steady_clock::now();
    warm_s += std::chrono::duration<double>(t3 - t2).count();

    const double enc = std::chrono::duration<double>(t1 - t0).count();
    encode_s += enc;
    copy_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(enc);
  }
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["arrow_MBps"] = total / encode_s / 1e6;
  state.counters["memcpy_MBps"] = total / copy_s / 1e6;
  state.counters["ratio"] = copy_s / encode_s;
  state.counters["warm_memcpy_MBps"] = total / warm_s / 1e6;
  state.counters["ratio_warm"] = warm_s / encode_s;
  state.counters["extra_copies"] = static_cast<double>(peak_extra) / static_cast<double>(bytes);
  state.counters["column_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ArrowEncode)->Arg(kRows)->Arg(kRows / 4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The reply's write of a frame it is given (MarshalArrowConsuming): the
// file's column bodies are the frame's own buffers, so writing it should
// hold next to nothing beyond the frame ("extra_copies" near 0, against
// about 1 for BM_ArrowEncode). A fresh copy of the frame is made outside the
// clock in every iteration, since writing gives the frame up.
void BM_ArrowConsume(benchmark::State& state) {
  const Frame& source = benchFrame(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (const auto& b : columnBuffers(source)) bytes += b.second;
  double encode_s = 0;
  int64_t peak_extra = 0;
  size_t file_bytes = 0;
  for (auto _ : state) {
    auto frame = std::make_shared<Frame>(source.Name);
    frame->RefID = source.RefID;
    for (const auto& f : source.Fields) frame->Fields.push_back(std::make_shared<Field>(*f));
    const int64_t base = g_live.load();
    g_peak.store(base);
    const auto t0 = std::chrono::steady_clock::now();
    auto file = MarshalArrowConsuming(std::move(frame));
    const auto t1 = std::chrono::steady_clock::now();
    peak_extra = std::max(peak_extra, g_peak.load() - base);
    file_bytes = file->Size();
    benchmark::DoNotOptimize(file->OwnBytes().data());
    const double enc = std::chrono::duration<double>(t1 - t0).count();
    encode_s += enc;
    state.SetIterationTime(enc);
  }
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["arrow_MBps"] = total / encode_s / 1e6;
  state.counters["extra_copies"] = static_cast<double>(peak_extra) / static_cast<double>(bytes);
  state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
}
// A fixed count: each iteration copies the frame first, which the clock does
// not see but the run does.
BENCHMARK(BM_ArrowConsume)->Arg(kRows)->Arg(kRows / 4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_JSONEncode(benchmark::State& state) {
  const Frame& frame = benchFrame();
  size_t out_bytes = 0;
  for (auto _ : state) {
    auto json = MarshalJSON(frame);
    out_bytes = json->size();
    benchmark::DoNotOptimize(json->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(kRows) * state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(out_bytes) * state.iterations());
}
BENCHMARK(BM_JSONEncode)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace kv::sdk::data

BENCHMARK_MAIN();
