/*
 * Gives each datasource instance its cache key, decides when a cached instance is stale and builds
 * a new one through the plugin's factory. The key and the staleness check divide the work: what is
 * part of the key separates instances, while a changed settings timestamp or configuration
 * replaces the instance. A context without settings gets an error from the key and creation steps,
 * but the staleness check accepts it.
 */
#include "sdk/datasource/instance_provider.h"

#include <algorithm>

#include "base/json_writer.h"
#include "sdk/backend/call_info.h"

namespace kv::sdk::datasource {

namespace {

// The instance key without the tenant, or "" without settings.
std::string baseKey(const backend::PluginContext& pctx) {
  if (!pctx.DataSourceInstanceSettings) return "";
  const auto& ds = *pctx.DataSourceInstanceSettings;
  // The proxy fingerprint keeps datasources behind different proxy
  // configurations apart.
  const std::string proxy_hash = pctx.KorvaneConfig.ProxyHash();
  const std::string id = std::to_string(ds.ID);
  std::string key;
  // The 3 covers the separators: ID 7, UID "ab", hash "p" and namespace "ns" give "7#ab#p#ns". An
  // empty namespace adds no trailing "#".
  key.reserve(id.size() + ds.UID.size() + proxy_hash.size() + pctx.Namespace.size() + 3);
  key.append(id).append("#").append(ds.UID).append("#").append(proxy_hash);
  if (!pctx.Namespace.empty()) key.append("#").append(pctx.Namespace);
  return key;
}

// Unlike GetKey, this cannot fail and logs nothing about a missing tenant, so log statements can
// use it even without settings.
std::string keyForLog(const Context& ctx, const backend::PluginContext& pctx) {
  std::string tenant = backend::TenantIDFromContext(ctx);
  return tenant.empty() ? baseKey(pctx) : tenant + "#" + baseKey(pctx);
}

}  // namespace

InstanceProvider::InstanceProvider(InstanceFactoryFunc factory, log::Logger logger)
    : factory_(std::move(factory)), logger_(std::move(logger)) {}

std::shared_ptr<InstanceProvider> NewInstanceProvider(InstanceFactoryFunc factory) {
  return std::make_shared<InstanceProvider>(std::move(factory));
}

Result<std::string> InstanceProvider::GetKey(const Context& ctx, const backend::PluginContext& pctx) {
  if (!pctx.DataSourceInstanceSettings) return Fail("data source instance settings cannot be nil");
  std::string key = baseKey(pctx);
  // The tenant goes in front, so equal datasource IDs of two tenants get different keys.
  if (std::string tenant = backend::TenantIDFromContext(ctx); !tenant.empty()) return tenant + "#" + key;
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("Missing tenantID in context",
                  {"namespace", pctx.Namespace, "dsUid", pctx.DataSourceInstanceSettings->UID});
  }
  return key;
}

bool InstanceProvider::NeedsUpdate(const Context& ctx, const backend::PluginContext& pctx,
                                   const instancemgmt::CachedInstance& cached) {
  const auto& cur = pctx.DataSourceInstanceSettings;
  const auto& old = cached.PluginContext.DataSourceInstanceSettings;
  // Any difference in Updated counts, an older time included, as does settings being present on
  // one side only.
  const bool settings_changed = (cur.has_value() != old.has_value()) || (cur && old && cur->Updated != old->Updated);
  const bool config_changed = !pctx.KorvaneConfig.Equal(cached.PluginContext.KorvaneConfig);
  if (!settings_changed && !config_changed) return false;

  // Built only after the early return, so an unchanged instance costs no key building.
  const std::string key = keyForLog(ctx, pctx);
  if (settings_changed) {
    logger_.Debug("Datasource instance needs update: datasource settings changed", {"key", key});
  }
  if (config_changed) {
    std::vector<std::string> names = cached.PluginContext.KorvaneConfig.Diff(pctx.KorvaneConfig);
    // Sorting keeps the logged list in a stable order. It is assembled as a JSON array because
    // RawJSON receives it as finished text.
    std::sort(names.begin(), names.end());
    std::string diff = "[";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) diff += ",";
      base::AppendJSONString(diff, names[i]);
    }
    diff += "]";
    logger_.Debug("Datasource instance needs update: config changed", {"key", key, "diff", log::Value::RawJSON(diff)});
  }
  return true;
}

Result<instancemgmt::InstancePtr> InstanceProvider::NewInstance(const Context& ctx, const backend::PluginContext& pctx) {
  if (!pctx.DataSourceInstanceSettings) return Fail("data source instance settings cannot be nil");
  // Counted and logged before the factory runs, so calls whose factory fails are included.
  instancemgmt::DatasourceInstancesCreated().Inc();
  logger_.Debug("Datasource instance created", {"key", keyForLog(ctx, pctx)});
  return factory_(ctx, *pctx.DataSourceInstanceSettings);
}

}  // namespace kv::sdk::datasource
