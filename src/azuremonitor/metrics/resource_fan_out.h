#pragma once
// Queries over several resources that one resource-manager request cannot
// answer (resource types the API serves one at a time, resources of other
// subscriptions or regions) are split into one query per resource. The
// split rewrites the query document, so every copy goes through the
// ordinary request builder.
#include <optional>
#include <string>
#include <vector>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "base/error.h"
#include "sdk/backend/records.h"

namespace kv::azmon::metrics {

// A data query with its decoded document.
struct parsedQuery {
  sdk::backend::DataQuery query;
  dataquery::AzureMonitorQuery model;
};

// True when the query names several resources that one request cannot
// cover: a namespace outside the multi-resource table, or a resource whose
// subscription or region differs from the query's.
bool needsResourceFanOut(const dataquery::AzureMonitorQuery& model);

// One copy per resource, in resource order, each carrying the resource's
// own subscription and region when it gives them; the query itself when it
// names at most one resource.
Result<std::vector<sdk::backend::DataQuery>> fanOutByResource(const parsedQuery& parsed);

// A copy of `query` whose document lists `resources` as its resources, with
// the top-level "subscription" and "azureMonitor"."region" replaced when
// given. Every other member of the document and of the query stays.
Result<sdk::backend::DataQuery> cloneQueryWithResources(const sdk::backend::DataQuery& query,
                                                        const std::vector<dataquery::AzureMonitorResource>& resources,
                                                        const std::optional<std::string>& subscription,
                                                        const std::optional<std::string>& region);

}  // namespace kv::azmon::metrics
