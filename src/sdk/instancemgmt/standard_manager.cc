#include "sdk/instancemgmt/standard_manager.h"

namespace kv::sdk::instancemgmt {

StandardManager::StandardManager(InstanceProviderPtr provider, std::chrono::steady_clock::duration dispose_delay,
                                 DelayedRunner& runner)
    : provider_(std::move(provider)), dispose_delay_(dispose_delay), runner_(runner) {}

std::shared_ptr<const CachedInstance> StandardManager::lookup(const std::string& key) {
  std::shared_lock lock(cache_mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  return it->second;
}

void StandardManager::retire(const CachedInstance& old) {
  auto* disposer = dynamic_cast<InstanceDisposer*>(old.instance.get());
  if (!disposer) {
    ActiveInstances().Dec();
    return;
  }
  // Calls that still hold the old instance keep using it meanwhile.
  runner_.After(dispose_delay_, [instance = old.instance, disposer] {
    disposer->Dispose();
    ActiveInstances().Dec();
  });
}

Result<InstancePtr> StandardManager::Get(const Context& ctx, const backend::PluginContext& pctx) {
  auto key = provider_->GetKey(ctx, pctx);
  if (!key) return Fail(key.error());
  {
    KeyReadLock read(locker_, *key);
    if (auto found = lookup(*key); found && !provider_->NeedsUpdate(ctx, pctx, *found)) return found->instance;
  }
  KeyWriteLock write(locker_, *key);
  auto found = lookup(*key);
  if (found && !provider_->NeedsUpdate(ctx, pctx, *found)) return found->instance;

  auto instance = provider_->NewInstance(ctx, pctx);
  // A failed build leaves the cache as it was; a stale entry is retried on
  // the next call and retired only once a replacement exists, so the gauge
  // and the disposal count each old instance once.
  if (!instance) return Fail(instance.error());
  {
    std::unique_lock lock(cache_mu_);
    cache_[*key] = std::make_shared<const CachedInstance>(CachedInstance{pctx, *instance});
  }
  if (found) retire(*found);
  ActiveInstances().Inc();
  return *instance;
}

}  // namespace kv::sdk::instancemgmt
