#pragma once
// The Application Insights components that took part in one operation, as
// the resource manager's transactions API lists them. A trace that crosses
// components is shown by querying all of them at once.
#include <set>
#include <string>
#include <string_view>

#include "azuremonitor/types/datasource_info.h"
#include "base/context.h"
#include "base/error.h"

namespace kv::azmon::loganalytics {

inline constexpr char kCorrelationApiVersion[] = "2019-10-17-preview";
// Pages of one lookup; an answer that keeps linking on is refused past it.
inline constexpr int kMaxCorrelationPages = 100;

inline constexpr char kTraceNotIndexed[] =
    "requested trace not found by Application Insights indexing. Select the relevant Application Insights "
    "resource to search for the Operation ID directly";

// A resource path such as /subscriptions/s/resourceGroups/g/providers/...:
// no empty, "." or ".." segment, no character that would leave the path.
bool isValidResourcePath(std::string_view path);
// 1 to 128 characters, none of them a path, query, quote or blank character.
bool isValidOperationID(std::string_view id);

// `resources` plus every component (lowercased) that the transactions API
// lists for operation `operationID` of component `resource`, without
// `resource` itself. Asks the datasource's "Azure Monitor" service and
// follows "nextLink" pages on that service's own origin only.
Result<std::set<std::string>> getCorrelationWorkspaces(const Context& ctx, std::string_view resource,
                                                       std::set<std::string> resources,
                                                       const DatasourceInfo& dsInfo, std::string_view operationID);

}  // namespace kv::azmon::loganalytics
