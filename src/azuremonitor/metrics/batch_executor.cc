// The batch path of the metrics executor: batchable queries are built per
// subscription and region, grouped on identical parameters and sent to the
// regional batch API; the others are split per resource and sent to the
// resource manager; retryable batch failures fall back to the resource
// manager's batch endpoint.
#include "azuremonitor/metrics/arm_batch_fallback.h"
#include "azuremonitor/metrics/azure_monitor_datasource.h"
#include "azuremonitor/metrics/batch_frames.h"
#include "azuremonitor/metrics/batch_query.h"
#include "azuremonitor/metrics/batch_request.h"
#include "azuremonitor/metrics/dimension_filters.h"
#include "azuremonitor/metrics/resource_fan_out.h"
#include "azuremonitor/metrics/response_errors.h"
#include "azuremonitor/route_names.h"

namespace kv::azmon::metrics {

namespace backend = sdk::backend;
namespace http = sdk::httpclient;

namespace {

std::string routeURL(const DatasourceInfo& dsInfo, const char* name) {
  auto it = dsInfo.Routes.find(name);
  return it == dsInfo.Routes.end() ? std::string() : it->second.URL;
}

// Failures that may pass: nothing was received, throttling, a server error.
bool retryable(const batchResult& r) {
  // For example, 429 and 503 lead to the fallback, while 400, 403 and 404 are reported to the
  // queries as they are.
  return r.StatusCode == 0 || r.StatusCode == 429 || (r.StatusCode >= 500 && r.StatusCode <= 599);
}

}  // namespace

backend::QueryDataResponse AzureMonitorDatasource::executeBatchTimeSeriesQuery(
    const Context& ctx, const std::vector<backend::DataQuery>& queries, const DatasourceInfo& dsInfo,
    const http::ClientPtr& arm_client, const http::ClientPtr& batch_client, const std::string& batch_url) {
  backend::QueryDataResponse resp;
  const std::string arm_url = routeURL(dsInfo, kAzureMonitor);
  const std::string portal_url = routeURL(dsInfo, kAzurePortal);

  std::vector<parsedQuery> batchable;
  for (const auto& q : queries) {
    auto model = dataquery::DecodeAzureMonitorQuery(q.JSON);
    if (!model) {
      resp.Responses[q.RefID] = backend::ErrorResponseWithErrorSource(model.error());
      continue;
    }
    if (isBatchableModel(*model)) {
      batchable.push_back({q, std::move(*model)});
    } else {
      executeFannedOutQuery(ctx, q, *model, dsInfo, arm_client, arm_url, resp);
    }
  }

  std::vector<BuiltQueryPtr> built_queries;
  for (const auto& p : batchable) {
    auto built = buildQueriesForBatch(p.query, p.model, dsInfo, Logger);
    if (!built) {
      resp.Responses[p.query.RefID] = backend::ErrorResponseWithErrorSource(built.error());
      continue;
    }
    applyLegacyDimensions(*built, p.model);
    for (auto& b : *built) built_queries.push_back(std::make_shared<const types::AzureMonitorQuery>(std::move(b)));
  }
  if (built_queries.empty()) return resp;

  const std::vector<Batch> batches = createBatches(groupQueriesForBatch(built_queries), batch_url);
  std::vector<batchResult> results = executeBatchRequests(ctx, batches, batch_client);

  std::map<std::string, backend::DataQuery> index;
  for (const auto& p : batchable) index[p.query.RefID] = p.query;
  fallbackSplits splits(index, dsInfo);

  for (batchResult& r : results) {
    const auto& batch_queries = r.Batch.Queries;
    if (r.Err) {
      if (retryable(r)) {
        fallbackBatch(ctx, r, splits, dsInfo, arm_client, arm_url, portal_url, resp);
      } else {
        for (const auto& q : batch_queries) attachErr(resp, q->RefID, r.Err);
      }
      continue;
    }
    auto subscription_name = subscriptions_.retrieveSubscriptionDetails(
        arm_client, ctx, r.Batch.Key.Subscription, arm_url, dsInfo.DatasourceID, dsInfo.Namespace,
        dsInfo.Credentials);
    if (!subscription_name) {
      for (const auto& q : batch_queries) attachErr(resp, q->RefID, subscription_name.error());
      continue;
    }
    batchFrames parsed = parseBatchResponse(r, portal_url, *subscription_name, Logger);
    for (auto& f : parsed.Frames) resp.Responses[f->RefID].Frames.push_back(std::move(f));
    for (const auto& [ref_id, err] : parsed.Errors) attachErr(resp, ref_id, err);
    for (const auto& q : batch_queries) resp.Responses.try_emplace(q->RefID);
  }
  return resp;
}

}  // namespace kv::azmon::metrics
