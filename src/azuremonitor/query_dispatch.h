#pragma once
// Routing of a datasource's queries to the executor of their service, and
// the answers given without running anything.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "azuremonitor/executor.h"
#include "azuremonitor/types/datasource_info.h"
#include "sdk/backend/query_data.h"
#include "sdk/datasource/query_type_mux.h"

namespace kv::azmon {

// Query types that the plugin no longer runs.
inline constexpr char kAppInsightsQueryType[] = "Application Insights";
inline constexpr char kInsightsAnalyticsQueryType[] = "Insights Analytics";
inline constexpr char kDeprecatedAppInsightsDocsURL[] =
    "https://korvane.com/docs/datasources/azure-monitor/deprecated-application-insights/";

// One downstream error answer per query of a deprecated type, or nothing
// when the request holds none (then every query is to be run).
std::optional<sdk::backend::QueryDataResponse> deprecatedQueryResponses(const sdk::backend::QueryDataRequest& req);

// True exactly when the request's header map holds "FromAlert" = "true".
bool isFromAlert(const std::map<std::string, std::string>& headers);

// Answers queries whose type has no executor: the user's fault when the
// query names no type, the plugin's otherwise.
sdk::backend::QueryDataHandlerPtr fallbackQueryHandler();

// The handler of the queries of service `name`: runs them with `executor`
// on a copy of the record that carries the call's namespace.
sdk::backend::QueryDataHandlerPtr serviceQueryHandler(std::string name, ExecutorPtr executor,
                                                      std::shared_ptr<const DatasourceInfo> dsInfo);

// A router with the fallback above and one handler per executor.
std::shared_ptr<sdk::datasource::QueryTypeMux> newQueryRouter(std::shared_ptr<const DatasourceInfo> dsInfo,
                                                              const Executors& executors);

}  // namespace kv::azmon
