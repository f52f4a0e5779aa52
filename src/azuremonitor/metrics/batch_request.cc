/*
 * Sends batches to the regional metrics endpoint and decodes the answers. executeBatchRequests
 * runs executeBatchRequest for each batch on its own thread under a semaphore; that function
 * builds the request, sends it and sorts the outcome into an answer or an error. Failures never
 * stop the other batches: they are recorded in the result slot of their own batch, so the caller
 * has to look at each result.
 */
#include "azuremonitor/metrics/batch_request.h"

#include <semaphore>
#include <system_error>
#include <thread>

#include "azuremonitor/metrics/metric_frame.h"
#include "azuremonitor/utils/error_source.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "base/url_values.h"
#include "sdk/backend/error_source.h"
#include "sdk/httpclient/middlewares.h"

namespace kv::azmon::metrics {

namespace http = sdk::httpclient;

namespace {

// An empty string passes, which lets a batch without a region through to the "global" endpoint.
bool asciiAlphanumeric(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

batchResult failed(Error err, int status) {
  batchResult r;
  r.Err = std::move(err);
  r.StatusCode = status;
  return r;
}

}  // namespace

Result<std::string> getRegionalEndpoint(std::string_view region, std::string_view data_plane_url) {
  auto u = base::ParseURL(data_plane_url);
  if (!u || u->host.empty()) return Fail("invalid metrics data-plane URL " + base::Quote(data_plane_url));
  // Region "WestEurope" gives the host prefix "westeurope.", and no region gives "global.".
  return (region.empty() ? std::string("global") : base::ToLower(region)) + "." + u->host;
}

Result<std::string> buildBatchURL(const Batch& batch) {
  auto host = getRegionalEndpoint(batch.Key.Region, batch.DataPlaneURL);
  if (!host) return Fail(host.error());
  // These five parameters are sent even when their value is empty; the four below are left out
  // unless set.
  std::map<std::string, std::vector<std::string>> params = {
      {"api-version", {std::string(kBatchAPIVersion)}},
      {"metricnamespace", {batch.Key.Namespace}},
      {"metricnames", {batch.Key.MetricNames}},
      {"starttime", {batch.Key.From}},
      {"endtime", {batch.Key.To}},
  };
  if (!batch.Key.Interval.empty()) params["interval"] = {batch.Key.Interval};
  if (!batch.Key.Aggregation.empty()) params["aggregation"] = {batch.Key.Aggregation};
  if (!batch.Key.DimFilter.empty()) params["filter"] = {batch.Key.DimFilter};
  if (!batch.Key.Top.empty()) params["top"] = {batch.Key.Top};
  return "https://" + *host + "/subscriptions/" + base::PathSegment(batch.Key.Subscription) +
         "/metrics:getBatch?" + base::EncodeQuery(params);
}

Result<http::Request> buildBatchRequest(const Batch& batch) {
  // The region becomes part of a host name: nothing but letters and digits.
  if (!asciiAlphanumeric(batch.Key.Region)) {
    return Fail("invalid batch region " + base::Quote(batch.Key.Region) + ": must contain only ASCII letters and digits");
  }
  auto url = buildBatchURL(batch);
  if (!url) return Fail(url.error());
  base::JsonWriter w;
  w.BeginObject().Key("resourceids").BeginArray();
  for (const auto& id : batch.ResourceIDs) w.String(id);
  w.EndArray().EndObject();

  http::Request req;
  req.method = "POST";
  req.url = std::move(*url);
  req.header.Set("Content-Type", "application/json");
  req.body = w.Take();
  // This cap is what can make a long answer arrive cut; executeBatchRequest tells that case from
  // other read errors.
  req.max_response_bytes = kMaxBatchResponseBytes;
  return req;
}

batchResult executeBatchRequest(const Context& ctx, const Batch& batch, const http::ClientPtr& client) {
  auto req = buildBatchRequest(batch);
  if (!req) return failed(req.error(), 0);
  auto resp = client->Do(ctx, std::move(*req));
  // Status 0 marks a failure before any HTTP status was received.
  if (!resp) return failed(sdk::backend::DownstreamError(resp.error()), 0);

  const int status = resp->status;
  const bool ok = status >= 200 && status <= 299;
  // Only the plugin's own cap cuts the body quietly; the host's limit fails
  // the read with its own error.
  const bool cut = resp->body_error && Is(resp->body_error, http::ErrResponseTooLarge()) &&
                   !IsKind(resp->body_error, http::kResponseLimitExceeded);
  // A read that failed for another reason is reported first, whatever the status, because the body
  // cannot be relied on even as an error text.
  if (resp->body_error && !cut) {
    return failed(Error::WithCause("failed to read batch response body: " + resp->body_error.Message(),
                                   resp->body_error),
                  status);
  }
  // Tested before the cut, so an error status is reported as such, with the part of the body that
  // did arrive.
  if (!ok) return failed(utils::CreateResponseErrorFromStatusCode(status, resp->Status(), resp->body), status);
  // A body cut at the limit cannot be a whole answer; say why rather than
  // where the JSON broke off.
  if (cut) {
    return failed(Error::WithCause("failed to unmarshal batch response: " + resp->body_error.Message(),
                                   resp->body_error),
                  status);
  }
  // Aggregation is part of the group key, so the first query can speak for the whole batch.
  const std::string_view member = batch.Queries.empty() ? "count" : aggregationMember(*batch.Queries.front());
  auto answer = decodeBatchResponse(std::move(resp->body), member);
  if (!answer) return failed(answer.error(), status);
  batchResult r;
  r.Response = std::move(*answer);
  r.StatusCode = status;
  return r;
}

std::vector<batchResult> executeBatchRequests(const Context& ctx, const std::vector<Batch>& batches,
                                              const http::ClientPtr& client) {
  std::vector<batchResult> results(batches.size());
  std::counting_semaphore<kMaxBatchesInFlight> gate(kMaxBatchesInFlight);
  {
    // Declared after the results and the gate, and in an inner block: the threads join at its end,
    // while everything they refer to is still alive.
    std::vector<std::jthread> tasks;
    tasks.reserve(batches.size());
    for (size_t i = 0; i < batches.size(); ++i) {
      // Taken here rather than in the task, so no thread is started until a slot is free. The task
      // gives the slot back.
      gate.acquire();
      // Each task writes only its own slot; the slots are read after all
      // tasks have been joined.
      auto run = [&, i] {
        results[i] = executeBatchRequest(ctx, batches[i], client);
        gate.release();
      };
      try {
        // The closure is passed as a copy, so it can still be called below if the thread fails to
        // start. Space was reserved above, so adding a thread moves none of the others.
        tasks.emplace_back(run);
      } catch (const std::system_error&) {
        run();  // no thread to be had: this batch runs here
      }
    }
  }
  // Has to wait until the tasks are done, since each one overwrites its whole slot with a result
  // whose Batch is empty.
  for (size_t i = 0; i < batches.size(); ++i) results[i].Batch = batches[i];
  return results;
}

}  // namespace kv::azmon::metrics
