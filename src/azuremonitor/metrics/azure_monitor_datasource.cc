#include "azuremonitor/metrics/azure_monitor_datasource.h"

#include <chrono>

#include "azuremonitor/featureflags/client.h"
#include "azuremonitor/metrics/build_query.h"
#include "azuremonitor/metrics/parse_response.h"
#include "azuremonitor/metrics/request_url.h"
#include "azuremonitor/metrics/resource_fan_out.h"
#include "azuremonitor/route_names.h"
#include "azuremonitor/utils/error_source.h"
#include "base/json_writer.h"
#include "sdk/backend/error_source.h"
#include "sdk/httpclient/middlewares.h"
#include "sdk/tracing/scoped_span.h"

namespace kv::azmon::metrics {

namespace backend = sdk::backend;
namespace http = sdk::httpclient;

namespace {

constexpr char kBatchServiceMissing[] =
    "the Azure Monitor metrics batch service is not configured; please validate your Azure cloud configuration "
    "includes the metrics data plane route";

// Cuts off what is finer than a millisecond: 1.2345 s after the epoch gives 1234.
int64_t unixMillis(backend::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The URL of a route; empty when the datasource has no such route.
const std::string& routeURL(const DatasourceInfo& dsInfo, const char* name) {
  static const std::string kNone;
  auto it = dsInfo.Routes.find(name);
  return it == dsInfo.Routes.end() ? kNone : it->second.URL;
}

}  // namespace

// Members are initialised in the order the class declares them, and Logger comes before Proxy.
// NewServiceProxy therefore gets the member that already holds the logger, not the moved-from
// parameter; swapping the two declarations would hand it an unconstructed object.
AzureMonitorDatasource::AzureMonitorDatasource(sdk::log::Logger logger, Options options)
    : Logger(std::move(logger)),
      Proxy(options.Proxy ? std::move(options.Proxy) : resourceproxy::NewServiceProxy(Logger)),
      flags_(std::move(options.Flags)),
      subscriptions_(std::move(options.Clock)) {
  // Calling an empty std::function throws, so the default evaluator is installed here and
  // ExecuteTimeSeriesQuery can call flags_ without a check.
  if (!flags_) {
    flags_ = [](const Context& ctx, std::string_view flag, bool default_value) {
      return featureflags::isEnabled(ctx, flag, default_value);
    };
  }
}

Result<backend::QueryDataResponse> AzureMonitorDatasource::ExecuteTimeSeriesQuery(
    const Context& ctx, const std::vector<backend::DataQuery>& queries, const DatasourceInfo& dsInfo,
    const http::ClientPtr& client, const std::string& url, bool /*fromAlert*/) {
  backend::QueryDataResponse result;
  const auto num_queries = static_cast<long long>(queries.size());

  // The batch path needs both the datasource setting and the feature flag. The flag is asked with
  // a default of true, so where it has no value the setting decides alone; a flag that is off
  // leads to the one-by-one path below.
  if (dsInfo.Settings.BatchAPIEnabled) {
    if (flags_(ctx, featureflags::kAzureMonitorBatchAPIFlag, true)) {
      auto batch = dsInfo.Services.find(kAzureMonitorBatchMetrics);
      // A missing service is a configuration error and ends the call for the whole list; there is
      // no fallback to the resource manager here.
      if (batch == dsInfo.Services.end()) {
        Logger.Error("Azure Monitor datasource has batchAPIEnabled=true but no batch metrics service is configured");
        return Fail(backend::DownstreamError(Error::New(kBatchServiceMissing)));
      }
      Logger.Debug("routing metrics queries to the Batch data-plane API",
                   {"api", "batch", "endpoint", batch->second.URL, "numQueries", num_queries});
      // The resource manager's client goes along because the batch path needs it for queries that
      // cannot be batched, for subscription names and for the fallback. The url argument does not:
      // that path takes the address from the routes.
      return executeBatchTimeSeriesQuery(ctx, queries, dsInfo, client, batch->second.HTTPClient, batch->second.URL);
    }
    Logger.Warn(
        "Azure Monitor datasource has batchAPIEnabled=true but the datasources.azureMonitorBatchAPI feature flag is "
        "off; falling back to the legacy ARM metrics endpoint");
  }

  Logger.Debug("routing metrics queries to the ARM control-plane API",
               {"api", "arm", "endpoint", url, "numQueries", num_queries});
  for (const auto& q : queries) {
    auto model = dataquery::DecodeAzureMonitorQuery(q.JSON);
    if (model && needsResourceFanOut(*model)) {
      // A later query with the same reference ID replaces the earlier answer.
      result.Responses.erase(q.RefID);
      executeFannedOutQuery(ctx, q, *model, dsInfo, client, url, result);
      continue;
    }
    // The model is decoded once; a model that failed to decode reports why.
    auto built = model ? buildQuery(q, std::move(*model), dsInfo.Settings.SubscriptionId) : buildQuery(q, dsInfo);
    if (!built) {
      result.Responses[q.RefID] = backend::ErrorResponseWithErrorSource(built.error());
      continue;
    }
    auto answer = executeQuery(ctx, *built, dsInfo, client, url);
    // Success and failure both assign the entry, so of two queries with the same reference ID the
    // later one decides the answer.
    result.Responses[q.RefID] = answer ? std::move(*answer) : backend::ErrorResponseWithErrorSource(answer.error());
  }
  return result;
}

Result<backend::DataResponse> AzureMonitorDatasource::executeQuery(const Context& ctx,
                                                                   const types::AzureMonitorQuery& query,
                                                                   const DatasourceInfo& dsInfo,
                                                                   const http::ClientPtr& client,
                                                                   const std::string& url) {
  auto request_url = metricsRequestURL(url, query);
  if (!request_url) return Fail(request_url.error());

  http::Request req;
  req.method = "GET";
  req.url = std::move(*request_url);
  req.header.Set("Content-Type", "application/json");
  if (!query.BodyFilter.empty()) {
    req.method = "POST";
    base::JsonWriter w;
    w.BeginObject().Key("filter").String(query.BodyFilter).EndObject();
    req.body = w.Take();
  }

  sdk::tracing::SpanStartOptions span_options;
  // A provider that records nothing drops the attributes: spare their copies.
  if (sdk::tracing::GetTracerProvider()->Recording()) {
    span_options.attributes = {{"target", query.Target},
                               {"from", static_cast<long long>(unixMillis(query.TimeRange.From))},
                               {"until", static_cast<long long>(unixMillis(query.TimeRange.To))},
                               {"datasource_id", static_cast<long long>(dsInfo.DatasourceID)},
                               {"namespace", dsInfo.Namespace}};
  }
  sdk::tracing::ScopedSpan span(ctx, "azuremonitor query", std::move(span_options));
  const Context& span_ctx = span.ctx();
  auto failed = [&](Error err) { return span.Failed(std::move(err)); };

  auto resp = client->Do(span_ctx, std::move(req));
  if (!resp) return failed(backend::DownstreamError(resp.error()));

  if (resp->status < 200 || resp->status > 299) {
    auto body = resp->ReadBody();
    if (!body) {
      return failed(Error::WithCause(
          "non-2xx response " + resp->Status() + " and failed to read body: " + body.error().Message(),
          body.error()));
    }
    return failed(utils::CreateResponseErrorFromStatusCode(resp->status, resp->Status(), *body));
  }
  if (resp->body_error) {
    // The host's limit is not a broken answer: its own error says what to change.
    if (IsKind(resp->body_error, http::kResponseLimitExceeded)) return failed(resp->body_error);
    return failed(Error::WithCause("failed to read the metrics response: " + resp->body_error.Message(),
                                   resp->body_error));
  }
  auto answer = decodeMetricsResponse(std::move(resp->body), aggregationMember(query));
  if (!answer) return failed(answer.error());

  const std::string& management_route = routeURL(dsInfo, kAzureMonitor);
  const std::string& management_url = management_route.empty() ? url : management_route;
  auto subscription_name = subscriptions_.SharedSubscriptionName(
      client, span_ctx, query.Subscription, management_url, dsInfo.DatasourceID, dsInfo.Namespace,
      dsInfo.Credentials);
  if (!subscription_name) return failed(subscription_name.error());

  auto frames = parseResponse(std::move(*answer), query, routeURL(dsInfo, kAzurePortal), **subscription_name);
  if (!frames) return failed(frames.error());
  backend::DataResponse out;
  out.Frames = std::move(*frames);
  return out;
}

Status AzureMonitorDatasource::ResourceRequest(const Context& ctx, sdk::httpadapter::ResponseWriter& rw,
                                               http::Request req, const http::ClientPtr& client) {
  return Proxy->Do(ctx, rw, std::move(req), client);
}

}  // namespace kv::azmon::metrics
