#pragma once
// One live instance per datasource: the provider knows how to key, compare
// and build instances; a manager caches them and hands them out.
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/records.h"
#include "sdk/metrics/registry.h"

namespace kv::sdk::instancemgmt {

// Any object a factory builds. It may also offer the request handler roles
// (found by dynamic_cast) and InstanceDisposer.
class Instance {
 public:
  virtual ~Instance() = default;
};
using InstancePtr = std::shared_ptr<Instance>;

// Offered by instances that hold resources to release when replaced.
class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

struct CachedInstance {
  backend::PluginContext PluginContext;  // of the call that built it
  InstancePtr instance;
};

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual Result<std::string> GetKey(const Context& ctx, const backend::PluginContext& pctx) = 0;
  virtual bool NeedsUpdate(const Context& ctx, const backend::PluginContext& pctx, const CachedInstance& cached) = 0;
  virtual Result<InstancePtr> NewInstance(const Context& ctx, const backend::PluginContext& pctx) = 0;
};
using InstanceProviderPtr = std::shared_ptr<InstanceProvider>;

using InstanceCallbackFunc = std::function<void(const InstancePtr&)>;

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  virtual Result<InstancePtr> Get(const Context& ctx, const backend::PluginContext& pctx) = 0;
  // Gets the instance and calls `fn` with it. A missing `fn` is a
  // programming error (std::logic_error "fn cannot be nil").
  Status Do(const Context& ctx, const backend::PluginContext& pctx, const InstanceCallbackFunc& fn);
};
using InstanceManagerPtr = std::shared_ptr<InstanceManager>;

// plugins_active_instances and plugins_datasource_instances_total.
metrics::Gauge& ActiveInstances();
metrics::Counter& DatasourceInstancesCreated();

}  // namespace kv::sdk::instancemgmt
