#pragma once
// The KQL macro engine: replaces the dashboard placeholders in a Kusto query
// ($__timeFilter, $__timeFrom, $__timeTo, $__interval, $__contains,
// $__escapeMulti) with KQL before the query is sent to Azure.
#include <string>
#include <string_view>

#include "azuremonitor/types/datasource_info.h"
#include "base/error.h"
#include "sdk/backend/records.h"

namespace kv::azmon::macros {

// Returns `kql` with every macro replaced, or the first macro error (and no
// text). `defaultTimeColumn` is the column of a $__timeFilter without one;
// empty means "timestamp", which trace queries always use.
Result<std::string> KqlInterpolate(const sdk::backend::DataQuery& query, const DatasourceInfo& dsInfo,
                                   std::string_view kql, std::string_view defaultTimeColumn = {});

}  // namespace kv::azmon::macros
