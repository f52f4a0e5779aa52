#pragma once
// The executor of "Azure Monitor" metrics queries: one resource-manager
// request per query, its answer turned into one frame per time series.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "azuremonitor/executor.h"
#include "azuremonitor/metrics/subscription_details.h"
#include "azuremonitor/resourceproxy/service_proxy.h"
#include "azuremonitor/types/azure_monitor_query.h"
#include "sdk/log/logger.h"

namespace kv::azmon::metrics {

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
