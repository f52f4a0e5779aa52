/*
 * Stands in for a service's executor by refusing its work without using the HTTP client. Queries
 * are refused inside a successful result, one failed entry per reference ID, while resource
 * requests get a JSON error written straight to the response writer.
 */
#include "azuremonitor/not_supported_executor.h"

#include <utility>

#include "base/json_writer.h"

namespace kv::azmon {

namespace {

constexpr int kNotImplemented = 501;

}  // namespace

NotYetSupportedExecutor::NotYetSupportedExecutor(std::string service, sdk::log::Logger logger)
    : service_(std::move(service)), logger_(std::move(logger)) {}

Result<sdk::backend::QueryDataResponse> NotYetSupportedExecutor::ExecuteTimeSeriesQuery(
    const Context&, const std::vector<sdk::backend::DataQuery>& queries, const DatasourceInfo&,
    const sdk::httpclient::ClientPtr&, const std::string&, bool) {
  // One error serves all the entries, since its text depends only on the service.
  const Error err = Error::WithSource(ErrorSource::kPlugin, Error::New(service_ + " queries are not supported yet"));
  sdk::backend::QueryDataResponse resp;
  for (const auto& q : queries) {
    sdk::backend::DataResponse& r = resp.Responses[q.RefID];
    r.Error = err;
    r.Status = kNotImplemented;
    r.ErrorSource = ErrorSource::kPlugin;
  }
  logger_.Debug("Refused queries of a service that is not supported yet",
                {"service", service_, "queries", static_cast<int64_t>(queries.size())});
  return resp;
}

Status NotYetSupportedExecutor::ResourceRequest(const Context&, sdk::httpadapter::ResponseWriter& rw,
                                                sdk::httpclient::Request, const sdk::httpclient::ClientPtr&) {
  base::JsonWriter w;
  w.BeginObject().Key("error").String(service_ + " resource requests are not supported yet").EndObject();
  rw.Header().Set("Content-Type", "application/json");
  // The content type has to be set before the status is written, and the body follows it.
  rw.WriteHeader(kNotImplemented);
  rw.Write(w.Take());
  // The refusal has already been written as the response, so the call itself reports success.
  return {};
}

}  // namespace kv::azmon
