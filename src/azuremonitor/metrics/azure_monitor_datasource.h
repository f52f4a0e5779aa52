#pragma once
// The executor of "Azure Monitor" metrics queries: one resource-manager
// request per query (split per resource where one request cannot serve all
// of a query's resources), or the regional batch API with the resource
// manager's batch endpoint as its fallback; every answer is turned into one
// frame per time series.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "azuremonitor/executor.h"
#include "azuremonitor/metrics/subscription_details.h"
#include "azuremonitor/resourceproxy/service_proxy.h"
#include "azuremonitor/types/azure_monitor_query.h"
#include "sdk/log/logger.h"

namespace kv::azmon::metrics {

struct batchResult;
class fallbackSplits;

class AzureMonitorDatasource : public azDatasourceExecutor {
 public:
  // Answers whether a feature flag is on, given its default.
  using FlagEvaluator = std::function<bool(const Context&, std::string_view flag, bool default_value)>;

  struct Options {
    // The process's feature flag client when empty.
    FlagEvaluator Flags;
    // Clock of the subscription cache; the system clock when empty.
    SubscriptionLookup::Clock Clock;
    // Forwards the editor's requests; a proxy of its own when empty.
    resourceproxy::ServiceProxyPtr Proxy;
  };

  explicit AzureMonitorDatasource(sdk::log::Logger logger, Options options = {});

  Result<sdk::backend::QueryDataResponse> ExecuteTimeSeriesQuery(
      const Context& ctx, const std::vector<sdk::backend::DataQuery>& queries, const DatasourceInfo& dsInfo,
      const sdk::httpclient::ClientPtr& client, const std::string& url, bool fromAlert) override;

  // Forwards an editor request to the resource manager through `Proxy`.
  Status ResourceRequest(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, sdk::httpclient::Request req,
                         const sdk::httpclient::ClientPtr& client) override;

  // Sends one built query to the resource manager at `url` and turns the
  // answer into frames.
  Result<sdk::backend::DataResponse> executeQuery(const Context& ctx, const types::AzureMonitorQuery& query,
                                                  const DatasourceInfo& dsInfo,
                                                  const sdk::httpclient::ClientPtr& client, const std::string& url);

  // Splits a query per resource and runs the parts one after another; their
  // frames and joined errors go to the query's entry of `resp`.
  void executeFannedOutQuery(const Context& ctx, const sdk::backend::DataQuery& query,
                             const dataquery::AzureMonitorQuery& model, const DatasourceInfo& dsInfo,
                             const sdk::httpclient::ClientPtr& client, const std::string& url,
                             sdk::backend::QueryDataResponse& resp);

  // Answers the queries through the regional batch API at `batch_url`;
  // queries it cannot serve go through the resource manager with
  // `arm_client`. Failures are answered per query, never for the whole call.
  sdk::backend::QueryDataResponse executeBatchTimeSeriesQuery(const Context& ctx,
                                                              const std::vector<sdk::backend::DataQuery>& queries,
                                                              const DatasourceInfo& dsInfo,
                                                              const sdk::httpclient::ClientPtr& arm_client,
                                                              const sdk::httpclient::ClientPtr& batch_client,
                                                              const std::string& batch_url);

  // Asks for the metrics of a failed batch through the resource manager's
  // batch endpoint at `arm_url`; `splits` holds the call's original queries,
  // split per resource once for all its failed batches.
  void fallbackBatch(const Context& ctx, const batchResult& result, fallbackSplits& splits,
                     const DatasourceInfo& dsInfo,
                     const sdk::httpclient::ClientPtr& arm_client, const std::string& arm_url,
                     const std::string& portal_url, sdk::backend::QueryDataResponse& resp);

  Result<std::string> retrieveSubscriptionDetails(const sdk::httpclient::ClientPtr& client, const Context& ctx,
                                                  const std::string& subscription_id, const std::string& base_url,
                                                  int64_t datasource_id, const std::string& datasource_namespace,
                                                  const azure::credentials::CredentialsPtr& credentials) {
    return subscriptions_.retrieveSubscriptionDetails(client, ctx, subscription_id, base_url, datasource_id,
                                                      datasource_namespace, credentials);
  }
  SubscriptionLookup& subscriptions() { return subscriptions_; }

  sdk::log::Logger Logger;
  resourceproxy::ServiceProxyPtr Proxy;

 private:
  FlagEvaluator flags_;
  SubscriptionLookup subscriptions_;
};

}  // namespace kv::azmon::metrics
