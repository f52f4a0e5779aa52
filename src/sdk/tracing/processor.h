#pragma once
// What happens to finished spans: an exporter sends them somewhere, a
// processor decides when. The batch processor queues spans and exports them
// from its own thread, so ending a span never waits on the network.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sdk/tracing/span.h"

namespace kv::sdk::tracing {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Status Export(const std::vector<SpanData>& spans) = 0;
  // Stops the exporter; an export in progress is abandoned.
  virtual void Shutdown() {}
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // Exports everything ended so far, waiting at most `timeout`.
  virtual Status ForceFlush(std::chrono::milliseconds timeout) = 0;
  // Flushes, then stops; later spans are dropped.
  virtual Status Shutdown(std::chrono::milliseconds timeout) = 0;
};

// Exports each span as it ends, on the caller's thread (for tests and tools).
class SimpleSpanProcessor : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter) : exporter_(std::move(exporter)) {}
  void OnEnd(SpanData span) override;
  Status ForceFlush(std::chrono::milliseconds) override { return {}; }
  Status Shutdown(std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<SpanExporter> exporter_;
  std::mutex mu_;
  bool stopped_ = false;
};

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  explicit BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts = {});
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData span) override;
  Status ForceFlush(std::chrono::milliseconds timeout) override;
  Status Shutdown(std::chrono::milliseconds timeout) override;

  uint64_t dropped() const;

 private:
  void run();

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable wake_;      // the worker waits here
  std::condition_variable progress_;  // flushers wait here
  std::deque<SpanData> queue_;
  uint64_t enqueued_ = 0;  // spans accepted so far
  uint64_t handled_ = 0;   // spans exported (or failed to export) so far
  uint64_t dropped_ = 0;
  uint64_t flush_target_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread worker_;
};

// Hands every span to several processors.
class MultiSpanProcessor : public SpanProcessor {
 public:
  explicit MultiSpanProcessor(std::vector<std::shared_ptr<SpanProcessor>> list) : list_(std::move(list)) {}
  void OnEnd(SpanData span) override;
  Status ForceFlush(std::chrono::milliseconds timeout) override;
  Status Shutdown(std::chrono::milliseconds timeout) override;

 private:
  std::vector<std::shared_ptr<SpanProcessor>> list_;
};

}  // namespace kv::sdk::tracing
