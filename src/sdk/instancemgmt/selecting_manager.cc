/*
 * Routes each call to one of two instance caches sharing one provider; the standard cache exists
 * from the start, the time-limited one from the first call that needs it.
 */
#include "sdk/instancemgmt/selecting_manager.h"

#include "sdk/instancemgmt/standard_manager.h"

namespace kv::sdk::instancemgmt {

SelectingManager::SelectingManager(InstanceProviderPtr provider, InstanceManagerPtr standard, TTLFactory ttl_factory)
    : provider_(std::move(provider)), standard_(std::move(standard)), ttl_factory_(std::move(ttl_factory)) {
  if (!ttl_factory_) {
    ttl_factory_ = [](InstanceProviderPtr p) { return std::make_shared<TTLManager>(std::move(p)); };
  }
}

Result<InstancePtr> SelectingManager::Get(const Context& ctx, const backend::PluginContext& pctx) {
  // A call without a config counts as toggle off.
  const bool ttl = pctx.KorvaneConfig.present() &&
                   pctx.KorvaneConfig.FeatureToggleEnabled(kTTLInstanceManagerToggle);
  if (!ttl) return standard_->Get(ctx, pctx);
  // Concurrent first calls wait until one has set `ttl_`; if the factory throws, the next call
  // tries again.
  std::call_once(ttl_once_, [&] { ttl_ = ttl_factory_(provider_); });
  return ttl_->Get(ctx, pctx);
}

InstanceManagerPtr New(InstanceProviderPtr provider) {
  // Registered now, at 0, so that a scrape before the first instance shows them.
  ActiveInstances();
  DatasourceInstancesCreated();
  // Copied here because the next line moves `provider` away.
  auto standard = std::make_shared<StandardManager>(provider);
  return std::make_shared<SelectingManager>(std::move(provider), std::move(standard));
}

}  // namespace kv::sdk::instancemgmt
