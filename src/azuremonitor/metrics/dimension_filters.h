#pragma once
// Dimension filters of metric queries: migration of the single-value form of
// older editors and the filter expression sent to Azure.
#include <string>
#include <vector>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "azuremonitor/types/azure_monitor_query.h"
#include "base/error.h"

namespace kv::azmon::metrics {

// Drops entries without a dimension and folds the single "filter" value
// into "filters" ("*" meaning every value is not added).
std::vector<dataquery::AzureMetricDimension> MigrateDimensionFilters(
    std::vector<dataquery::AzureMetricDimension> filters);

// The dimension part of the filter expression, possibly empty. Azure accepts
// one "starts with" value per dimension; more is an error.
Result<std::string> buildDimensionFilterString(const dataquery::AzureMetricQuery& query);

// Gives built queries without dimensions the single dimension of older
// editors, when the model has one and no dimension filter list.
void applyLegacyDimensions(std::vector<types::AzureMonitorQuery>& queries,
                           const dataquery::AzureMonitorQuery& model);

}  // namespace kv::azmon::metrics
