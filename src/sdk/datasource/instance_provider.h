#pragma once
// The instance provider of datasource plugins: one instance per datasource
// (and tenant, namespace and proxy configuration), rebuilt when the host
// reports newer settings or a different configuration.
#include <functional>

#include "sdk/instancemgmt/instance_manager.h"
#include "sdk/log/logger.h"

namespace kv::sdk::datasource {

using InstanceFactoryFunc = std::function<Result<instancemgmt::InstancePtr>(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings)>;

class InstanceProvider : public instancemgmt::InstanceProvider {
 public:
  explicit InstanceProvider(InstanceFactoryFunc factory, log::Logger logger = log::Default());

  Result<std::string> GetKey(const Context& ctx, const backend::PluginContext& pctx) override;
  bool NeedsUpdate(const Context& ctx, const backend::PluginContext& pctx,
                   const instancemgmt::CachedInstance& cached) override;
  Result<instancemgmt::InstancePtr> NewInstance(const Context& ctx, const backend::PluginContext& pctx) override;

 private:
  InstanceFactoryFunc factory_;
  log::Logger logger_;
};

std::shared_ptr<InstanceProvider> NewInstanceProvider(InstanceFactoryFunc factory);

}  // namespace kv::sdk::datasource
