/*
 * Passes ended spans to an exporter, either at once on the caller's thread or through a bounded
 * queue drained by a worker thread. In the batch processor, OnEnd fills the queue and run()
 * empties it, both under mu_, which is released during the export itself. Flushing compares two
 * running counts, spans accepted and spans handled, so a flusher waits for the spans that were
 * queued before it. Shutdown flushes, discards what is left, stops the exporter and joins the
 * worker, in that order.
 */
#include "sdk/tracing/processor.h"

namespace kv::sdk::tracing {

// The lock is held through the export, so exports run one at a time and Shutdown waits for the
// current one.
void SimpleSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  std::vector<SpanData> one;
  one.push_back(std::move(span));
  (void)exporter_->Export(one);
}

Status SimpleSpanProcessor::Shutdown(std::chrono::milliseconds) {
  std::lock_guard lock(mu_);
  if (!stopped_) {
    stopped_ = true;
    exporter_->Shutdown();
  }
  return {};
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : exporter_(std::move(exporter)), opts_(opts) {
  // A batch size of 0 would make run() take no spans and loop forever on a filled queue. A queue
  // smaller than a batch could never reach the size that wakes the worker early.
  if (opts_.max_export_batch_size == 0) opts_.max_export_batch_size = 1;
  if (opts_.max_queue_size < opts_.max_export_batch_size) opts_.max_queue_size = opts_.max_export_batch_size;
  // Started last, since run() reads the adjusted options as soon as it begins.
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(std::chrono::milliseconds(0)); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // When the queue is full the new span is lost, not the oldest one, and it is not counted in
  // enqueued_, so no flush waits for it.
  if (queue_.size() >= opts_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  ++enqueued_;
  if (queue_.size() >= opts_.max_export_batch_size) wake_.notify_one();
}

uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The wait also ends after schedule_delay with the condition still false; that is how a partly
    // filled batch gets sent.
    wake_.wait_for(lock, opts_.schedule_delay, [&] {
      return stopping_ || queue_.size() >= opts_.max_export_batch_size || flush_target_ > handled_;
    });
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    // Export everything queued, a batch at a time, without holding the lock.
    while (!queue_.empty()) {
      std::vector<SpanData> batch;
      const size_t n = std::min(queue_.size(), opts_.max_export_batch_size);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      (void)exporter_->Export(batch);
      lock.lock();
      // Failed exports count as handled too, otherwise a flush would wait for spans that are not
      // retried.
      handled_ += n;
      progress_.notify_all();
      // Between scheduled exports only full batches go out early.
      if (!stopping_ && flush_target_ <= handled_ && queue_.size() < opts_.max_export_batch_size) break;
    }
  }
  progress_.notify_all();
}

Status BatchSpanProcessor::ForceFlush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (stopped_) return {};
  // The target is a snapshot, so spans ended during the flush do not prolong it. With 700 spans
  // queued and batches of 512, the worker sends 512, sees 512 < 700 and goes on with the remaining
  // 188, after which the wait ends.
  const uint64_t target = enqueued_;
  if (target > flush_target_) flush_target_ = target;
  wake_.notify_one();
  if (!progress_.wait_for(lock, timeout, [&] { return handled_ >= target; })) {
    return Fail("span export did not finish in time");
  }
  return {};
}

Status BatchSpanProcessor::Shutdown(std::chrono::milliseconds timeout) {
  Status flushed;
  {
    // The lock is given up again before ForceFlush, which takes the same non-recursive mutex.
    std::unique_lock lock(mu_);
    if (stopped_) return {};
  }
  flushed = ForceFlush(timeout);
  {
    std::lock_guard lock(mu_);
    // Another thread may have completed this step while the flush was waiting.
    if (stopped_) return flushed;
    stopped_ = true;
    stopping_ = true;
    // Spans that could not be sent in time are dropped.
    dropped_ += queue_.size();
    // Discarded spans count as handled so that other threads still in ForceFlush can finish.
    handled_ += queue_.size();
    queue_.clear();
  }
  // Abandon an export still in flight so that stopping never hangs.
  exporter_->Shutdown();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  return flushed;
}

void MultiSpanProcessor::OnEnd(SpanData span) {
  for (size_t i = 0; i < list_.size(); ++i) {
    // The last processor receives the original by move; those before it get copies.
    if (i + 1 == list_.size()) {
      list_[i]->OnEnd(std::move(span));
    } else {
      list_[i]->OnEnd(span);
    }
  }
}

Status MultiSpanProcessor::ForceFlush(std::chrono::milliseconds timeout) {
  Status result;
  for (auto& p : list_) {
    // A failure does not stop the loop, and the first one is returned. Each processor gets the
    // full timeout, so the total wait can be several times as long.
    if (auto s = p->ForceFlush(timeout); !s && result) result = s;
  }
  return result;
}

Status MultiSpanProcessor::Shutdown(std::chrono::milliseconds timeout) {
  Status result;
  for (auto& p : list_) {
    if (auto s = p->Shutdown(timeout); !s && result) result = s;
  }
  return result;
}

}  // namespace kv::sdk::tracing
