/*
 * The table's mutex is held just for the lookup and released before a key's own lock is waited on,
 * so a blocked key doesn't block the table.
 */
#include "sdk/instancemgmt/locker.h"

#include <stdexcept>

namespace kv::sdk::instancemgmt {

std::shared_mutex& Locker::lockFor(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<std::shared_mutex>();
  // Still valid after the table grows, since entries are never erased and the mutex lives on the
  // heap.
  return *slot;
}

std::shared_mutex& Locker::existing(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) throw std::logic_error("lock for key '" + key + "' not initialized");
  return *it->second;
}

void Locker::Lock(const std::string& key) { lockFor(key).lock(); }
void Locker::Unlock(const std::string& key) { existing(key).unlock(); }
void Locker::RLock(const std::string& key) { lockFor(key).lock_shared(); }
void Locker::RUnlock(const std::string& key) { existing(key).unlock_shared(); }

}  // namespace kv::sdk::instancemgmt
