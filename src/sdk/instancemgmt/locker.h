#pragma once
// A read/write lock per key, created the first time its key is locked and
// kept for the life of the table, so that work on one key never waits for
// another.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace kv::sdk::instancemgmt {

class Locker {
 public:
  void Lock(const std::string& key);
  void Unlock(const std::string& key);
  void RLock(const std::string& key);
  void RUnlock(const std::string& key);

 private:
  std::shared_mutex& lockFor(const std::string& key);
  // Unlocking a key never locked is a programming error (std::logic_error).
  std::shared_mutex& existing(const std::string& key);

  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::shared_mutex>> locks_;
};

// Scoped holders of a key's lock.
class KeyWriteLock {
 public:
  KeyWriteLock(Locker& l, std::string key) : l_(l), key_(std::move(key)) { l_.Lock(key_); }
  ~KeyWriteLock() { l_.Unlock(key_); }
  KeyWriteLock(const KeyWriteLock&) = delete;
  KeyWriteLock& operator=(const KeyWriteLock&) = delete;

 private:
  Locker& l_;
  std::string key_;
};

class KeyReadLock {
 public:
  KeyReadLock(Locker& l, std::string key) : l_(l), key_(std::move(key)) { l_.RLock(key_); }
  ~KeyReadLock() { l_.RUnlock(key_); }
  KeyReadLock(const KeyReadLock&) = delete;
  KeyReadLock& operator=(const KeyReadLock&) = delete;

 private:
  Locker& l_;
  std::string key_;
};

}  // namespace kv::sdk::instancemgmt
