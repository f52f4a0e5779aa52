/*
 * Do runs a callback on the instance that Get returns; the two metrics are registered on first
 * use, and later calls return the same references.
 */
#include "sdk/instancemgmt/instance_manager.h"

#include <stdexcept>

namespace kv::sdk::instancemgmt {

Status InstanceManager::Do(const Context& ctx, const backend::PluginContext& pctx, const InstanceCallbackFunc& fn) {
  // Checked before Get, so a missing callback throws even when no instance could be built.
  if (!fn) throw std::logic_error("fn cannot be nil");
  auto instance = Get(ctx, pctx);
  if (!instance) return Fail(instance.error());
  // The local pointer keeps the instance alive for the whole callback.
  fn(*instance);
  return {};
}

metrics::Gauge& ActiveInstances() {
  static metrics::Gauge& g =
      metrics::Registry::Default()
          .Gauges(metrics::Opts{"plugins", "", "active_instances", "The number of active plugin instances"})
          .WithLabelValues({});
  return g;
}

metrics::Counter& DatasourceInstancesCreated() {
  static metrics::Counter& c =
      metrics::Registry::Default()
          .Counters(metrics::Opts{"plugins", "", "datasource_instances_total",
                                  "The total number of data source instances created"})
          .WithLabelValues({});
  return c;
}

}  // namespace kv::sdk::instancemgmt
