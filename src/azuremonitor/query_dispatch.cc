/*
 * Routes the queries of a request to the executor of their service by query type. The router is
 * built once from the executors and the datasource record: each service gets a handler under its
 * name, and a fallback is registered under the empty type. A service handler fills the caller's
 * namespace into a copy of the record, finds the service's client and URL there, and passes the
 * queries on. Retired query types are answered by a separate function that needs no executor.
 */
#include "azuremonitor/query_dispatch.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <utility>

namespace kv::azmon {

using sdk::backend::DataResponse;
using sdk::backend::QueryDataRequest;
using sdk::backend::QueryDataResponse;

namespace {

// A failed answer whose source is the one the error carries.
DataResponse errorResponse(const Error& err, ErrorSource source) {
  DataResponse r;
  r.Error = Error::WithSource(source, err);
  r.ErrorSource = source;
  return r;
}

}  // namespace

// Holds entries for the retired query types only; the other queries of the request are skipped. No
// value means that the request has none of them, which a caller can tell apart from an answer.
std::optional<QueryDataResponse> deprecatedQueryResponses(const QueryDataRequest& req) {
  QueryDataResponse resp;
  for (const auto& q : req.Queries) {
    if (q.QueryType != kAppInsightsQueryType && q.QueryType != kInsightsAnalyticsQueryType) continue;
    Error err = Error::New("query type: '" + q.QueryType + "' is no longer supported. Please migrate this query (see " +
                           kDeprecatedAppInsightsDocsURL + " for details)");
    resp.Responses[q.RefID] = errorResponse(err, ErrorSource::kDownstream);
  }
  if (resp.Responses.empty()) return std::nullopt;
  return resp;
}

bool isFromAlert(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("FromAlert");
  // Both the header name and the value must match in letter case, so "True" does not count as an
  // alert.
  return it != headers.end() && it->second == "true";
}

sdk::backend::QueryDataHandlerPtr fallbackQueryHandler() {
  return std::make_shared<sdk::backend::QueryDataHandlerFunc>(
      [](const Context&, const QueryDataRequest& req) -> Result<QueryDataResponse> {
        QueryDataResponse resp;
        for (const auto& q : req.Queries) {
          Error err = Error::New("no handler found for query type '" + q.QueryType + "'");
          // A query without a type is put down to the downstream source, while a type that is set
          // but has no handler is put down to the plugin.
          resp.Responses[q.RefID] =
              errorResponse(err, q.QueryType.empty() ? ErrorSource::kDownstream : ErrorSource::kPlugin);
        }
        return resp;
      });
}

sdk::backend::QueryDataHandlerPtr serviceQueryHandler(std::string name, ExecutorPtr executor,
                                                      std::shared_ptr<const DatasourceInfo> dsInfo) {
  // Calls see the record with their namespace filled in. The host's calls of
  // one instance nearly always share a namespace, so the last such copy is
  // kept and shared instead of copying the whole record on every call.
  auto named = std::make_shared<std::atomic<std::shared_ptr<const DatasourceInfo>>>();
  return std::make_shared<sdk::backend::QueryDataHandlerFunc>(
      [name = std::move(name), executor = std::move(executor), dsInfo = std::move(dsInfo), named](
          const Context& ctx, const QueryDataRequest& req) -> Result<QueryDataResponse> {
        // Concurrent calls may load, copy and store at the same time. Each goes on with its own
        // shared pointer, so a store by another call neither changes nor frees the record in use;
        // the last store simply stays for later calls.
        std::shared_ptr<const DatasourceInfo> info = named->load();
        if (!info || info->Namespace != req.PluginContext.Namespace) {
          // The copy starts from the original record, which is shared and never modified. The
          // namespace is set before the copy is published, because other calls may read it from
          // then on.
          auto copy = std::make_shared<DatasourceInfo>(*dsInfo);
          copy->Namespace = req.PluginContext.Namespace;
          info = std::move(copy);
          named->store(info);
        }
        auto service = info->Services.find(name);
        // A service missing from the record fails the whole call rather than single queries, and
        // only when a query arrives, not when the router is built.
        if (service == info->Services.end()) return Fail("missing service for " + name);
        return executor->ExecuteTimeSeriesQuery(ctx, req.Queries, *info, service->second.HTTPClient,
                                                service->second.URL, isFromAlert(req.Headers));
      });
}

std::shared_ptr<sdk::datasource::QueryTypeMux> newQueryRouter(std::shared_ptr<const DatasourceInfo> dsInfo,
                                                              const Executors& executors) {
  auto mux = std::make_shared<sdk::datasource::QueryTypeMux>();
  mux->Handle("", fallbackQueryHandler());
  for (const auto& [name, executor] : executors) {
    // A null executor stops the construction of the router, as the handler would otherwise
    // dereference it on its first query.
    if (!executor) throw std::logic_error("missing executor for " + name);
    mux->Handle(name, serviceQueryHandler(name, executor, dsInfo));
  }
  return mux;
}

}  // namespace kv::azmon
