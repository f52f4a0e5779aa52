/*
 * Entries carry an expiry time that a successful Get pushes back, so an instance in steady use
 * stays. Get tries under the key's read lock, then again under its write lock, and builds when no
 * live, current entry is found. Entries removed by Get or by the sweep thread go through evicted,
 * which hands disposal and the gauge's decrement to the delayed runner. The map has its own mutex,
 * since the sweep takes no key locks.
 */
#include "sdk/instancemgmt/ttl_manager.h"

#include <vector>

#include "base/time_math.h"

namespace kv::sdk::instancemgmt {

TTLManager::TTLManager(InstanceProviderPtr provider, TTLOptions opts, DelayedRunner& runner)
    : provider_(std::move(provider)), opts_(std::move(opts)), runner_(runner) {
  sweeper_ = std::thread([this] { sweepLoop(); });
}

TTLManager::~TTLManager() {
  {
    std::lock_guard lock(sweep_mu_);
    stop_ = true;
  }
  sweep_cv_.notify_all();
  sweeper_.join();
}

std::chrono::steady_clock::time_point TTLManager::now() const {
  return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

void TTLManager::sweepLoop() {
  std::unique_lock lock(sweep_mu_);
  while (!stop_) {
    // The predicate is tested before waiting too, so a stop set during a sweep ends the loop
    // without sitting out another interval.
    if (sweep_cv_.wait_for(lock, opts_.cleanup_interval, [&] { return stop_; })) break;
    lock.unlock();
    DeleteExpired();
    lock.lock();
  }
}

std::optional<CachedInstance> TTLManager::lookup(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(key);
  // The expiry time itself already counts as expired, as in DeleteExpired: stored at 10:00 with a
  // ttl of one hour, an entry is gone at 11:00.
  if (it == cache_.end() || now() >= it->second.expires) return std::nullopt;
  return it->second.cached;
}

void TTLManager::store(const std::string& key, CachedInstance cached) {
  std::lock_guard lock(cache_mu_);
  cache_[key] = Entry{std::move(cached), base::AddSaturating(now(), opts_.ttl)};
}

void TTLManager::remove(const std::string& key) {
  std::optional<CachedInstance> removed;
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return;
    removed = std::move(it->second.cached);
    cache_.erase(it);
  }
  // Called with cache_mu_ released, so that logging and scheduling don't hold up other lookups.
  evicted(key, *removed);
}

void TTLManager::DeleteExpired() {
  std::vector<std::pair<std::string, CachedInstance>> gone;
  {
    std::lock_guard lock(cache_mu_);
    const auto t = now();
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (t >= it->second.expires) {
        gone.emplace_back(it->first, std::move(it->second.cached));
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [key, cached] : gone) evicted(key, cached);
}

void TTLManager::evicted(const std::string& key, const CachedInstance& cached) {
  opts_.logger.Debug("Evicted instance", {"key", key});
  // The captured pointer keeps the instance alive through the delay, and the gauge goes on
  // counting it until the task runs.
  runner_.After(opts_.dispose_delay, [instance = cached.instance] {
    if (auto* disposer = dynamic_cast<InstanceDisposer*>(instance.get())) disposer->Dispose();
    ActiveInstances().Dec();
  });
}

Result<InstancePtr> TTLManager::Get(const Context& ctx, const backend::PluginContext& pctx) {
  auto key = provider_->GetKey(ctx, pctx);
  if (!key) return Fail(key.error());
  {
    KeyReadLock read(locker_, *key);
    if (auto found = lookup(*key); found && !provider_->NeedsUpdate(ctx, pctx, *found)) {
      store(*key, *found);
      return found->instance;
    }
  }
  KeyWriteLock write(locker_, *key);
  // Another call may have built the instance while this one waited for the write lock.
  if (auto found = lookup(*key); found && !provider_->NeedsUpdate(ctx, pctx, *found)) {
    store(*key, *found);
    return found->instance;
  }
  // The old entry goes before the build, so a failed build leaves the key empty and the next call
  // tries again.
  remove(*key);
  auto instance = provider_->NewInstance(ctx, pctx);
  if (!instance) return Fail(instance.error());
  store(*key, CachedInstance{pctx, *instance});
  ActiveInstances().Inc();
  return *instance;
}

}  // namespace kv::sdk::instancemgmt
