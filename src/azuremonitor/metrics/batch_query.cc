/*
 * Decides whether a metrics query can go through the batch API and turns such queries into batches
 * of resource IDs. buildQueriesForBatch yields built queries split by subscription and region,
 * groupQueriesForBatch gathers those whose request parameters match, and createBatches cuts each
 * group's distinct resource IDs into chunks. The group key is more than a lookup key: its strings
 * later become the parameters of the request, so what goes into it must also be valid request
 * text. Built queries are handed on by shared pointer to const, so one query can sit in several
 * batches without being copied.
 */
#include "azuremonitor/metrics/batch_query.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>

#include "azuremonitor/metrics/build_query.h"
#include "azuremonitor/metrics/dimension_filters.h"
#include "azuremonitor/metrics/resource_fan_out.h"
#include "base/format.h"

namespace kv::azmon::metrics {

namespace backend = sdk::backend;

namespace {

// Guest-OS and classic diagnostics namespaces, which the batch API does not serve.
constexpr std::array<std::string_view, 3> kNeverBatchedPrefixes = {"azure.vm.", "windows azure", "wad"};

bool nonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string firstParam(const types::AzureMonitorQuery& q, std::string_view name) {
  return std::string(q.Params.Get(name));
}

bool hasRegion(const types::AzureMonitorQuery& q) { return !q.Params.Get("region").empty(); }

std::string wholeSecondsUTC(backend::Time t) {
  return base::FormatRFC3339UTC(t, 0);
}

}  // namespace

bool isBatchableModel(const dataquery::AzureMonitorQuery& model) {
  if (!model.AzureMonitor || model.AzureMonitor->Resources.empty()) return false;
  if (nonEmpty(model.AzureMonitor->CustomNamespace)) return false;
  if (!model.AzureMonitor->MetricNamespace) return true;
  // Trimming and lower-casing let the prefixes match however the namespace was typed: "
  // Azure.VM.Windows" becomes "azure.vm.windows" and is refused.
  const std::string ns = base::ToLower(base::TrimSpace(*model.AzureMonitor->MetricNamespace));
  return std::none_of(kNeverBatchedPrefixes.begin(), kNeverBatchedPrefixes.end(),
                      [&](std::string_view prefix) { return ns.starts_with(prefix); });
}

Result<std::vector<types::AzureMonitorQuery>> buildQueriesForBatch(const backend::DataQuery& query,
                                                                   const dataquery::AzureMonitorQuery& model,
                                                                   const DatasourceInfo& dsInfo,
                                                                   const sdk::log::Logger& logger) {
  if (!model.AzureMonitor) {
    // The builder says what is missing.
    auto built = buildQuery(query, dsInfo);
    if (!built) return Fail(built.error());
    return std::vector{std::move(*built)};
  }
  const dataquery::AzureMetricQuery& metric = *model.AzureMonitor;
  // Checked on the whole model before any split, so an unsupported filter fails ahead of building
  // and re-encoding. The text itself is dropped, as buildQuery makes its own.
  if (auto filter = buildDimensionFilterString(metric); !filter) return Fail(filter.error());

  std::string sub;
  if (nonEmpty(model.Subscription)) {
    sub = *model.Subscription;
  } else {
    logger.Debug("batch query did not specify a subscription; falling back to the datasource default",
                 {"refID", query.RefID});
    sub = dsInfo.Settings.SubscriptionId;
  }

  // Fills what the builder leaves open from the place the resources are in.
  auto settle = [](types::AzureMonitorQuery& built, const std::string& subscription, const std::string& region) {
    // Only gaps are filled: a subscription or region that buildQuery took from the model wins over
    // the one passed in.
    if (built.Subscription.empty()) built.Subscription = subscription;
    if (!hasRegion(built) && !region.empty()) built.Params.Set("region", region);
  };

  std::vector<types::AzureMonitorQuery> out;
  // With at most one resource there is nothing to split, so the query is built from its original
  // JSON.
  if (metric.Resources.size() <= 1) {
    auto built = buildQuery(query, dsInfo);
    if (!built) return Fail(built.error());
    const std::string region =
        metric.Resources.size() == 1 ? metric.Resources.front().Region.value_or("") : std::string();
    settle(*built, sub, region);
    out.push_back(std::move(*built));
    return out;
  }

  // A vector searched linearly, not a map, keeps the groups in the order in which their first
  // resource appears.
  std::vector<std::pair<subRegionKey, std::vector<dataquery::AzureMonitorResource>>> groups;
  for (const auto& r : metric.Resources) {
    // A resource's own values win and blank ones fall back. With query region "westeurope",
    // resources in "", "westeurope" and "eastus" of one subscription make two groups, the first
    // holding two resources.
    subRegionKey key{nonEmpty(r.Subscription) ? *r.Subscription : sub,
                     nonEmpty(r.Region) ? *r.Region : metric.Region.value_or("")};
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(key), std::vector{r});
    } else {
      it->second.push_back(r);
    }
  }

  // All resources share one place, so the original JSON serves and no clone is needed.
  if (groups.size() == 1) {
    auto built = buildQuery(query, dsInfo);
    if (!built) return Fail(built.error());
    settle(*built, groups.front().first.sub, groups.front().first.region);
    out.push_back(std::move(*built));
    return out;
  }
  // Each group is built from its own clone of the query. One failure ends the call, and groups
  // already built are discarded with it.
  for (const auto& [key, resources] : groups) {
    auto copy = cloneQueryWithResources(query, resources, key.sub, key.region);
    if (!copy) {
      return Fail(Error::WithCause("failed to re-encode split query for subscription " + base::Quote(key.sub) +
                                       " region " + base::Quote(key.region) + ": " + copy.error().Message(),
                                   copy.error()));
    }
    auto built = buildQuery(*copy, dsInfo);
    if (!built) return Fail(built.error());
    out.push_back(std::move(*built));
  }
  return out;
}

std::string dimensionFilterKey(const types::AzureMonitorQuery& query) {
  // Sorting happens at two levels: the values inside a copy of each entry, then the finished
  // entries. Values (b, a) and (a, b) of one dimension therefore give the same text. The result is
  // also sent as the batch's filter parameter, so it has to remain a filter expression.
  std::vector<std::string> parts;
  for (const auto& d : query.Dimensions) {
    if (!d.Filters.empty()) {
      dataquery::AzureMetricDimension sorted = d;
      std::sort(sorted.Filters.begin(), sorted.Filters.end());
      parts.push_back(dataquery::ConstructFiltersString(sorted));
    } else if (nonEmpty(d.Dimension)) {
      // A dimension without values still counts, which keeps this query apart from one that does
      // not name the dimension.
      parts.push_back(*d.Dimension + " eq '*'");
    }
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " and ";
    out += p;
  }
  return out;
}

std::vector<BatchQueryGroup> groupQueriesForBatch(const std::vector<BuiltQueryPtr>& queries) {
  std::vector<BatchQueryGroup> groups;
  std::map<batchGroupKey, size_t> index;
  for (const auto& q : queries) {
    // One request carries a single value of each field, so queries that differ in just one cannot
    // share it.
    batchGroupKey key{.Subscription = q->Subscription,
                      .Region = firstParam(*q, "region"),
                      .Namespace = firstParam(*q, "metricnamespace"),
                      .MetricNames = firstParam(*q, "metricnames"),
                      .From = wholeSecondsUTC(q->TimeRange.From),
                      .To = wholeSecondsUTC(q->TimeRange.To),
                      .Interval = firstParam(*q, "interval"),
                      .Aggregation = firstParam(*q, "aggregation"),
                      .DimFilter = dimensionFilterKey(*q),
                      .Top = firstParam(*q, "top")};
    // The size is read before the push below, so it is the position the new group will take.
    // Positions stay valid while the vector grows, where pointers would not. The map holds its own
    // copy of the key, which leaves this one free to move.
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) groups.push_back({std::move(key), {}});
    groups[it->second].Queries.push_back(q);
  }
  return groups;
}

std::vector<std::string> resourceIDsForGroup(const BatchQueryGroup& group) {
  std::vector<std::string> ids;
  for (const auto& q : group.Queries) {
    for (const auto& [id, resource] : q->Resources) ids.push_back(id);
  }
  // Queries of a group may name the same resource. Sorting brings equal IDs together for unique,
  // and createBatches relies on the order for its binary search.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<Batch> createBatches(const std::vector<BatchQueryGroup>& groups, const std::string& data_plane_url) {
  std::vector<Batch> batches;
  for (const auto& group : groups) {
    const std::vector<std::string> ids = resourceIDsForGroup(group);
    // 120 IDs give starts 0, 50 and 100, and so batches of 50, 50 and 20. A group without resource
    // IDs gives no batch.
    for (size_t start = 0; start < ids.size(); start += kMaxBatchResourceIDs) {
      Batch b;
      b.Key = group.Key;
      b.DataPlaneURL = data_plane_url;
      b.ResourceIDs.assign(ids.begin() + static_cast<ptrdiff_t>(start),
                           ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), start + kMaxBatchResourceIDs)));
      for (const auto& q : group.Queries) {
        // A slice of a sorted list is itself sorted, so binary search works on the chunk. A query
        // whose resources span two chunks is listed in both batches.
        const bool in_chunk = std::any_of(q->Resources.begin(), q->Resources.end(), [&](const auto& entry) {
          return std::binary_search(b.ResourceIDs.begin(), b.ResourceIDs.end(), entry.first);
        });
        if (in_chunk) b.Queries.push_back(q);
      }
      batches.push_back(std::move(b));
    }
  }
  return batches;
}

}  // namespace kv::azmon::metrics
