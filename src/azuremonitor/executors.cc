#include "azuremonitor/executors.h"

#include <memory>

#include "azuremonitor/loganalytics/azure_log_analytics_datasource.h"
#include "azuremonitor/loganalytics/trace_links.h"
#include "azuremonitor/loganalytics/traces_query.h"
#include "azuremonitor/metrics/azure_monitor_datasource.h"
#include "azuremonitor/resourcegraph/azure_resource_graph_datasource.h"
#include "azuremonitor/resourceproxy/service_proxy.h"
#include "azuremonitor/route_names.h"

namespace kv::azmon {

Executors newExecutors(const sdk::log::Logger& logger) {
  Executors executors;
  // One proxy forwards the editor's requests of every executor.
  const resourceproxy::ServiceProxyPtr proxy = resourceproxy::NewServiceProxy(logger);
  executors[kAzureMonitor] = std::make_shared<metrics::AzureMonitorDatasource>(logger, metrics::AzureMonitorDatasource::Options{.Proxy = proxy});
  executors[kAzureLogAnalytics] = std::make_shared<loganalytics::AzureLogAnalyticsDatasource>(
      logger, loganalytics::AzureLogAnalyticsDatasource::Options{.Proxy = proxy});
  // Traces and trace lookups run on executors of the logs kind, each its
  // own object, with the traces query builder and links.
  for (const char* service : {kAzureTraces, kSpanSeek}) {
    executors[service] = std::make_shared<loganalytics::AzureLogAnalyticsDatasource>(
        logger, loganalytics::AzureLogAnalyticsDatasource::Options{.BuildTraceQuery = loganalytics::buildAppInsightsQuery,
                                                                   .TraceLinks = loganalytics::addTraceDataLinks});
  }
  executors[kAzureResourceGraph] = std::make_shared<resourcegraph::AzureResourceGraphDatasource>(logger, proxy);
  return executors;
}

}  // namespace kv::azmon
