#pragma once
// The executor of "Azure Log Analytics" queries: one KQL request per query
// to a Log Analytics workspace, another Azure resource or an Application
// Insights component, its answer turned into one frame.
//
// Trace queries ("Azure Traces", "spanseek") run on executors of this kind
// too; they bring their own query builder and data links (Options), and are
// refused until those are given.
#include <functional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "azuremonitor/executor.h"
#include "azuremonitor/loganalytics/logs_answer.h"
#include "azuremonitor/resourceproxy/service_proxy.h"
#include "azuremonitor/types/log_analytics_query.h"
#include "sdk/log/logger.h"

namespace kv::azmon::loganalytics {

class AzureLogAnalyticsDatasource : public azDatasourceExecutor {
 public:
  // Builds the request of a trace query; `appInsights` is the Application
  // Insights pattern.
  using TraceQueryBuilder = std::function<Result<types::AzureLogAnalyticsQuery>(
      const Context& ctx, const sdk::backend::DataQuery& query, const DatasourceInfo& dsInfo, const RE2& appInsights,
      const sdk::log::Logger& logger)>;

  struct Options {
    TraceQueryBuilder BuildTraceQuery;
    TraceLinksFunc TraceLinks;
    // Forwards the editor's requests that are neither metadata nor usage.
    resourceproxy::ServiceProxyPtr Proxy;
  };

  explicit AzureLogAnalyticsDatasource(sdk::log::Logger logger, Options options = {});

  Result<sdk::backend::QueryDataResponse> ExecuteTimeSeriesQuery(
      const Context& ctx, const std::vector<sdk::backend::DataQuery>& queries, const DatasourceInfo& dsInfo,
      const sdk::httpclient::ClientPtr& client, const std::string& url, bool fromAlert) override;

  // The editor's requests: "/usage/basiclogs" is the usage estimate, a path
  // with "/metadata" the schema call, anything else goes through the proxy.
  Status ResourceRequest(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, sdk::httpclient::Request req,
                         const sdk::httpclient::ClientPtr& client) override;

  // Builds the request of one query of any of the executor's query types.
  Result<types::AzureLogAnalyticsQuery> buildQuery(const Context& ctx, const sdk::backend::DataQuery& query,
                                                   const DatasourceInfo& dsInfo, bool fromAlert) const;

  // Sends one built query to the service at `url` and turns the answer into
  // the query's response.
  Result<sdk::backend::DataResponse> executeQuery(const Context& ctx, const types::AzureLogAnalyticsQuery& query,
                                                  const DatasourceInfo& dsInfo,
                                                  const sdk::httpclient::ClientPtr& client, const std::string& url);

  // The POST request of a built query: body members in ascending order of
  // name, path "/" joined with the query's API path.
  Result<sdk::httpclient::Request> createRequest(const types::AzureLogAnalyticsQuery& query,
                                                 const std::string& url) const;

  sdk::log::Logger Logger;

 private:
  Options options_;
};

}  // namespace kv::azmon::loganalytics
