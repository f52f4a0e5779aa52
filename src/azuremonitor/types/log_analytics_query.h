#pragma once
// A Log Analytics (or Application Insights) request built from one query:
// the API path, the KQL after macro interpolation and what the request body
// and the answer's frames need.
#include <string>
#include <vector>

#include "sdk/backend/records.h"

namespace kv::azmon::types {

struct AzureLogAnalyticsQuery {
  std::string RefID;
  // "time_series" (the default), "table", "logs" or "trace".
  std::string ResultFormat;
  // API path relative to the service base URL.
  std::string URL;
  // Queries of the trace links; set only for trace queries.
  std::string TraceExploreQuery;
  std::string TraceParentExploreQuery;
  std::string TraceLogsExploreQuery;
  // The query's whole JSON model.
  std::string JSON;
  sdk::backend::TimeRange TimeRange;
  // The KQL text after macro interpolation.
  std::string Query;
  std::vector<std::string> Resources;
  std::string QueryType;
  // The resource is an Application Insights component.
  bool AppInsightsQuery = false;
  // Scope the query to the dashboard time range on the column TimeColumn.
  bool DashboardTime = false;
  std::string TimeColumn;
  // Run on a reduced log tier ("search" instead of "query").
  bool BasicLogs = false;
};

}  // namespace kv::azmon::types
