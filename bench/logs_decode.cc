// Decoding of Log Analytics answers into frames and Arrow files.
//
// BM_LogsTableToArrow: a generated answer of 500,000 rows x 10 columns
// (datetime, texts, guid, longs, real, bool, dynamic; about 100 MB of JSON,
// near the service's own answer limit) from the received body to one Arrow
// file, beside a simdjson DOM parse of the same bytes in the same run.
// Reports "decode_MBps", "parse_MBps" and their "ratio" (goal: at least
// 0.5), and "peak_heap_x": the most heap held at any moment of one decode,
// from handing the body over to the finished Arrow file, in multiples of the
// body's size (goal: at most 1.5). Times are the thread's CPU time.
//
// BM_LogsTimeSeriesToWide: 1,000 series x 1,440 points in long form turned
// into one wide frame and its Arrow file (goal: a ratio of at least 0.3).
//
// The heap is counted by this program's own malloc family, which forwards to
// glibc's and keeps the bytes in use (usable sizes) and their peak. The
// allocator runs with the plugin's settings.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "azuremonitor/loganalytics/logs_answer.h"
#include "azuremonitor/loganalytics/response.h"
#include "fakeazure/log_analytics.h"
#include "base/allocator_tuning.h"
#include "sdk/data/arrow_writer.h"

// ---- heap accounting -----------------------------------------------------------

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};

void counted(void* p) {
  if (!p) return;
  const int64_t now = g_in_use.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void released(void* p) {
  if (p) g_in_use.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  counted(p);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  counted(p);
  return p;
}
void* realloc(void* old, size_t n) {
  released(old);
  void* p = __libc_realloc(old, n);
  // A failed realloc leaves the old block in place.
  counted(p ? p : (n ? old : nullptr));
  return p;
}
void free(void* p) {
  released(p);
  __libc_free(p);
}
void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  counted(p);
  return p;
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace kv::azmon::loganalytics {
namespace {

constexpr size_t kRows = 500000;
constexpr size_t kSeries = 1000;
constexpr size_t kPoints = 1440;

types::AzureLogAnalyticsQuery benchQuery(std::string format) {
  types::AzureLogAnalyticsQuery q;
  q.RefID = "A";
  q.ResultFormat = std::move(format);
  q.QueryType = "Azure Log Analytics";
  q.Query = "AppRequests | where TimeGenerated > ago(1d) | project TimeGenerated, Computer, _ResourceId";
  q.Resources = {"/subscriptions/9f8e7d6c-5b4a-4321-9876-0123456789ab/resourceGroups/rg-prod/providers/"
                 "Microsoft.OperationalInsights/workspaces/ws-prod"};
  q.TimeRange.From = sdk::backend::Time(std::chrono::seconds(1714521600));
  q.TimeRange.To = sdk::backend::Time(std::chrono::seconds(1714608000));
  return q;
}

DatasourceInfo benchDatasource() {
  DatasourceInfo ds;
  ds.Routes["Azure Portal"].URL = "https://portal.azure.com";
  return ds;
}

// CPU time of this thread: the machine may be busy with other work, and
// both measurements are single-threaded.
double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the executor does with a received body: decode it (told how the
// primary table will be converted, so that its rows are converted as they
// are read), answer the query, drop the answer's body; then what the host
// adapter does: the Arrow file, which lends the frame's columns as they are
// rather than copying them.
Result<sdk::data::ArrowFile> decodeToArrow(std::string body, const types::AzureLogAnalyticsQuery& query,
                                  const DatasourceInfo& ds, size_t want_rows) {
  std::shared_ptr<sdk::data::Frame> frame;
  {
    const LogsAnswerOptions options;
    const FramePlan plan = logsFramePlan(query, options);
    auto response = DecodeLogAnalyticsResponse(std::move(body), &plan);
    if (!response) return Fail(response.error());
    auto table = GetPrimaryResultTable(*response);
    if (!table) return Fail(table.error());
    auto answer = answerLogsQuery(*response, **table, query, ds, options, sdk::log::Logger());
    if (!answer) return Fail(answer.error());
    if (answer->Frames.size() != 1) return Fail("expected one frame");
    frame = std::move(answer->Frames[0]);
  }
  if (frame->Rows() != want_rows) return Fail("the frame has " + std::to_string(frame->Rows()) + " rows");
  return sdk::data::MarshalArrowConsuming(std::move(frame));
}

void run(benchmark::State& state, const std::string& body, const types::AzureLogAnalyticsQuery& query,
         size_t want_rows) {
  const auto ds = benchDatasource();
  simdjson::dom::parser dom;
  const simdjson::padded_string padded(body);
  double decode_s = 0, parse_s = 0;
  double peak_x = 0;
  size_t blob_size = 0;
  for (auto _ : state) {
    const int64_t before = g_in_use.load();
    g_peak.store(before);
    // The body as the HTTP layer hands it over (with the parser's padding):
    // held on the heap like the plugin's, but made before the clock starts,
    // as the plugin's decoding never copies it.
    std::string received;
    received.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    received.append(body);
    const double t0 = threadSeconds();
    auto blob = decodeToArrow(std::move(received), query, ds, want_rows);
    const double t1 = threadSeconds();
    if (!blob) {
      state.SkipWithError(blob.error().Message().c_str());
      break;
    }
    peak_x = std::max(peak_x, static_cast<double>(g_peak.load() - before) / static_cast<double>(body.size()));
    blob_size = blob->Size();
    benchmark::DoNotOptimize(blob->OwnBytes().data());
    blob = sdk::data::ArrowFile();

    simdjson::dom::element doc;
    const auto err = dom.parse(padded).get(doc);
    const double t2 = threadSeconds();
    if (err) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(doc);

    const double d = t1 - t0;
    decode_s += d;
    parse_s += t2 - t1;
    state.SetIterationTime(d);
  }
  const double total = static_cast<double>(body.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["decode_MBps"] = total / decode_s / 1e6;
  state.counters["parse_MBps"] = total / parse_s / 1e6;
  state.counters["ratio"] = parse_s / decode_s;
  state.counters["peak_heap_x"] = peak_x;
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["arrow_MB"] = static_cast<double>(blob_size) / 1e6;
}

[[maybe_unused]] const bool kPluginAllocator = [] {
  base::TuneAllocatorForAnswers();
  return true;
}();

void BM_LogsTableToArrow(benchmark::State& state) {
  static const std::string body = fakeazure::GenerateLogsAnswer(kRows);
  run(state, body, benchQuery("table"), kRows);
}
BENCHMARK(BM_LogsTableToArrow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LogsTimeSeriesToWide(benchmark::State& state) {
  static const std::string body = fakeazure::GenerateTimeSeriesAnswer(kSeries, kPoints);
  run(state, body, benchQuery("time_series"), kPoints);
}
BENCHMARK(BM_LogsTimeSeriesToWide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kv::azmon::loganalytics

BENCHMARK_MAIN();
