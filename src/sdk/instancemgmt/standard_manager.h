#pragma once
// The plain cache: instances live until the provider says they are stale.
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "sdk/instancemgmt/delayed_runner.h"
#include "sdk/instancemgmt/instance_manager.h"
#include "sdk/instancemgmt/locker.h"

namespace kv::sdk::instancemgmt {

inline constexpr std::chrono::seconds kDefaultDisposeDelay{5};

class StandardManager : public InstanceManager {
 public:
  explicit StandardManager(InstanceProviderPtr provider,
                           std::chrono::steady_clock::duration dispose_delay = kDefaultDisposeDelay,
                           DelayedRunner& runner = DelayedRunner::Default());

  Result<InstancePtr> Get(const Context& ctx, const backend::PluginContext& pctx) override;

 private:
  // Entries are shared, so that a look-up copies no plugin context.
  std::shared_ptr<const CachedInstance> lookup(const std::string& key);
  void retire(const CachedInstance& old);

  InstanceProviderPtr provider_;
  std::chrono::steady_clock::duration dispose_delay_;
  DelayedRunner& runner_;
  Locker locker_;
  std::shared_mutex cache_mu_;
  std::unordered_map<std::string, std::shared_ptr<const CachedInstance>> cache_;
};

}  // namespace kv::sdk::instancemgmt
