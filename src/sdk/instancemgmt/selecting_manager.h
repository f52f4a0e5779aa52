#pragma once
// Picks the cache per call: the time-limited one when the host enables the
// "ttlPluginInstanceManager" toggle, the standard one otherwise. Each keeps
// its own instances.
#include <memory>
#include <mutex>

#include "sdk/instancemgmt/instance_manager.h"
#include "sdk/instancemgmt/ttl_manager.h"

namespace kv::sdk::instancemgmt {

inline constexpr const char* kTTLInstanceManagerToggle = "ttlPluginInstanceManager";

class SelectingManager : public InstanceManager {
 public:
  using TTLFactory = std::function<InstanceManagerPtr(InstanceProviderPtr)>;
  // `ttl_factory` builds the time-limited manager on first need.
  SelectingManager(InstanceProviderPtr provider, InstanceManagerPtr standard, TTLFactory ttl_factory = {});

  Result<InstancePtr> Get(const Context& ctx, const backend::PluginContext& pctx) override;

 private:
  InstanceProviderPtr provider_;
  InstanceManagerPtr standard_;
  TTLFactory ttl_factory_;
  std::once_flag ttl_once_;
  InstanceManagerPtr ttl_;
};

// The standard manager with the selector in front, as the runtime uses them.
InstanceManagerPtr New(InstanceProviderPtr provider);

}  // namespace kv::sdk::instancemgmt
