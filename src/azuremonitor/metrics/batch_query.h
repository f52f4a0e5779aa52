#pragma once
// Which metrics queries the regional batch API can answer, and how built
// queries with identical parameters are grouped and cut into batches of
// resource IDs.
#include <compare>
#include <memory>
#include <string>
#include <vector>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "azuremonitor/types/azure_monitor_query.h"
#include "azuremonitor/types/datasource_info.h"
#include "base/error.h"
#include "sdk/backend/records.h"
#include "sdk/log/logger.h"

namespace kv::azmon::metrics {

// Resource IDs of one batch request.
inline constexpr size_t kMaxBatchResourceIDs = 50;

using BuiltQueryPtr = std::shared_ptr<const types::AzureMonitorQuery>;

// Where a resource's metrics are served: its subscription and region.
struct subRegionKey {
  std::string sub;
  std::string region;
  bool operator==(const subRegionKey&) const = default;
};

// Built queries batch together only when all members are equal.
struct batchGroupKey {
  std::string Subscription;
  std::string Region;
  std::string Namespace;
  std::string MetricNames;
  std::string From;  // UTC, RFC 3339, whole seconds
  std::string To;
  std::string Interval;
  std::string Aggregation;
  std::string DimFilter;  // dimensionFilterKey
  std::string Top;
  auto operator<=>(const batchGroupKey&) const = default;
};

struct BatchQueryGroup {
  batchGroupKey Key;
  std::vector<BuiltQueryPtr> Queries;
};

// One batch request: up to 50 sorted resource IDs and the queries of the
// group that ask for at least one of them.
struct Batch {
  batchGroupKey Key;
  std::vector<std::string> ResourceIDs;
  std::vector<BuiltQueryPtr> Queries;
  std::string DataPlaneURL;
};

// True when the batch API can answer the query: a metrics query with at
// least one resource, no custom namespace, and no guest-OS or classic
// diagnostics namespace.
bool isBatchableModel(const dataquery::AzureMonitorQuery& model);

// The built queries of one batchable query: one per subscription and region
// that its resources fall into, each with its subscription and region set.
Result<std::vector<types::AzureMonitorQuery>> buildQueriesForBatch(const sdk::backend::DataQuery& query,
                                                                   const dataquery::AzureMonitorQuery& model,
                                                                   const DatasourceInfo& dsInfo,
                                                                   const sdk::log::Logger& logger);

// The dimension filter of a built query in a canonical form: entries and
// their values sorted, so filters written in another order compare equal.
std::string dimensionFilterKey(const types::AzureMonitorQuery& query);

// Groups of built queries with equal keys, in order of first occurrence.
std::vector<BatchQueryGroup> groupQueriesForBatch(const std::vector<BuiltQueryPtr>& queries);

// The distinct resource IDs (lower-case resource URIs) of a group, sorted.
std::vector<std::string> resourceIDsForGroup(const BatchQueryGroup& group);

// Each group's resource IDs cut into batches of at most 50.
std::vector<Batch> createBatches(const std::vector<BatchQueryGroup>& groups, const std::string& data_plane_url);

}  // namespace kv::azmon::metrics
