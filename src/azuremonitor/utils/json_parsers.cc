/*
 * Lends out JSON parsers and takes them back for reuse. The mutex guards the free list alone, so
 * new parsers are allocated outside the lock.
 */
#include "azuremonitor/utils/json_parsers.h"

namespace kv::azmon::utils {

JsonParserPool& JsonParserPool::Shared() {
  static JsonParserPool pool;
  return pool;
}

std::unique_ptr<simdjson::ondemand::parser> JsonParserPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      // Takes the parser returned last.
      auto p = std::move(free_.back());
      free_.pop_back();
      return p;
    }
  }
  return std::make_unique<simdjson::ondemand::parser>();
}

void JsonParserPool::give(std::unique_ptr<simdjson::ondemand::parser> p) {
  // A parser that isn't kept is destroyed with this argument.
  if (!p || p->capacity() > kMaxKeptCapacity) return;
  std::lock_guard lock(mu_);
  if (free_.size() < kMaxKept) free_.push_back(std::move(p));
}

}  // namespace kv::azmon::utils
