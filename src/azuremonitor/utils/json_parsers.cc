/*
 * Lends simdjson parsers with a cap on how many are out at once. A lease's constructor runs
 * take(), which waits while live_ equals max_live_, then reuses a kept parser or makes one; its
 * destructor runs give(), which lowers live_ and wakes one waiter. mu_ guards the counters and the
 * free list.
 */
#include "azuremonitor/utils/json_parsers.h"

#include <algorithm>
#include <thread>

namespace kv::azmon::utils {

JsonParserPool::JsonParserPool(size_t max_live) : max_live_(std::max<size_t>(1, max_live)) {}

JsonParserPool& JsonParserPool::Shared() {
  static JsonParserPool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

size_t JsonParserPool::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::unique_ptr<simdjson::ondemand::parser> JsonParserPool::take() {
  {
    std::unique_lock lock(mu_);
    if (live_ == max_live_) {
      ++waiting_;
      returned_.wait(lock, [&] { return live_ < max_live_; });
      --waiting_;
    }
    ++live_;
    if (!free_.empty()) {
      auto p = std::move(free_.back());
      free_.pop_back();
      return p;
    }
  }
  // Made outside the lock; live_ already counts it, so the cap holds meanwhile.
  return std::make_unique<simdjson::ondemand::parser>();
}

void JsonParserPool::give(std::unique_ptr<simdjson::ondemand::parser> p) {
  {
    std::lock_guard lock(mu_);
    --live_;
    if (p && p->capacity() <= kMaxKeptCapacity && free_.size() < max_live_) free_.push_back(std::move(p));
  }
  returned_.notify_one();
  // A parser not kept is freed here, outside the lock.
}

}  // namespace kv::azmon::utils
