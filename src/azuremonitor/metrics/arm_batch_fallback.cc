/*
 * Answers the queries of a failed metrics batch through ARM /batch calls that bundle ordinary
 * single requests. AzureMonitorDatasource::fallbackBatch drives it: buildFallbackSubRequests picks
 * the query copies that touch the batch's resources and names a GET for each resource,
 * executeARMBatch posts them in chunks, and parseFallbackResponse matches the answers to the
 * queries by name. fallbackSplits keeps the copies of a query, so a later call with the same
 * splits reuses them. Once sending has begun, errors are gathered by ref ID, so a failed chunk or
 * sub-request leaves the results of the others in place.
 */
#include "azuremonitor/metrics/arm_batch_fallback.h"

#include <algorithm>
#include <set>

#include "azuremonitor/metrics/azure_monitor_datasource.h"
#include "azuremonitor/metrics/batch_request.h"
#include "azuremonitor/metrics/build_query.h"
#include "azuremonitor/metrics/parse_response.h"
#include "azuremonitor/metrics/resource_fan_out.h"
#include "azuremonitor/metrics/response_errors.h"
#include "azuremonitor/utils/error_source.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/url_values.h"
#include "sdk/backend/error_source.h"
#include "sdk/httpclient/middlewares.h"

namespace kv::azmon::metrics {

namespace backend = sdk::backend;
namespace http = sdk::httpclient;

namespace {

std::vector<std::string> refIDsOf(const std::vector<BuiltQueryPtr>& queries) {
  std::vector<std::string> out;
  for (const auto& q : queries) out.push_back(q->RefID);
  return out;
}

}  // namespace

// The result has no host. A missing leading slash is added, so "subscriptions/s" and
// "/subscriptions/s" give the same text, and without parameters there is no trailing "?".
std::string relativeMetricsURL(const types::AzureMonitorQuery& query) {
  // Escaped as the single request's path is: a "?" or "#" in a resource
  // name stays part of the path instead of starting the query.
  std::string url = base::EscapePath(query.URL.starts_with('/') ? query.URL : "/" + query.URL);
  const std::string params = query.Params.Encode();
  if (!params.empty()) url += "?" + params;
  return url;
}

// Splits a query on the first call for its ref ID and keeps the outcome, a failure included, so a
// query that cannot be split is not tried again. Null means the ref ID is not in index_, which
// callers must tell apart from a kept failure. The first call adds to splits_ without a lock.
const Result<fallbackSplits::split>* fallbackSplits::Of(const std::string& ref_id) {
  if (auto done = splits_.find(ref_id); done != splits_.end()) return &done->second;
  auto found = index_.find(ref_id);
  if (found == index_.end()) return nullptr;
  auto build = [&]() -> Result<split> {
    auto model = dataquery::DecodeAzureMonitorQuery(found->second.JSON);
    if (!model) return Fail(model.error());
    auto copies = fanOutByResource(parsedQuery{found->second, *model});
    if (!copies) return Fail(copies.error());
    split out;
    out.queries.reserve(copies->size());
    for (const auto& one : *copies) {
      auto built = buildQuery(one, dsInfo_);
      if (!built) return Fail(built.error());
      // The size before the push is the index this copy is about to get, so the positions must be
      // recorded first; the next line also moves *built away.
      for (const auto& [id, resource] : built->Resources) out.positions[id].push_back(out.queries.size());
      out.queries.push_back(std::make_shared<const types::AzureMonitorQuery>(std::move(*built)));
    }
    return out;
  };
  return &splits_.emplace(ref_id, build()).first->second;
}

Result<fallbackSubRequests> buildFallbackSubRequests(const Batch& batch, fallbackSplits& splits) {
  // Resource IDs are compared in lower case: the keys of positions and Resources are looked up
  // against this set as they are, so they match only when they are lower case too.
  std::set<std::string> in_batch;
  for (const auto& id : batch.ResourceIDs) in_batch.insert(base::ToLower(id));

  fallbackSubRequests out;
  std::map<std::string, std::string> name_of_resource;
  for (const auto& built : batch.Queries) {
    const Result<fallbackSplits::split>* query_split = splits.Of(built->RefID);
    if (!query_split) continue;
    // One query that cannot be split fails the whole build, and fallbackBatch then reports the
    // original batch error for every query of the batch.
    if (!*query_split) return Fail(query_split->error());
    const fallbackSplits::split& copies = **query_split;
    // The copies that ask for a resource of this batch, in split order.
    std::vector<size_t> wanted;
    for (const auto& id : in_batch) {
      if (auto at = copies.positions.find(id); at != copies.positions.end()) {
        wanted.insert(wanted.end(), at->second.begin(), at->second.end());
      }
    }
    // The indexes were gathered in the order of the resource IDs, and a copy is found once for
    // each of its resources in the batch. If one ID gives 2 and the next gives 0 and 2, the list
    // 2, 0, 2 becomes 0, 2.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (const size_t i : wanted) {
      const BuiltQueryPtr& shared = copies.queries[i];
      for (const auto& [id, resource] : shared->Resources) {
        if (!in_batch.contains(id)) continue;
        // A resource is asked for once. If queries A and B both want it, A's copy makes the
        // request "A-0" and B's copy is only added to the names entry of "A-0". Only A's URL is
        // sent, so this relies on the queries of a batch having the same parameters.
        if (auto named = name_of_resource.find(id); named != name_of_resource.end()) {
          out.names[named->second].push_back(shared);
          continue;
        }
        // The count of requests so far makes the name unique within the batch, even when one ref
        // ID has several requests: "A-0", "A-1", "B-2".
        std::string name = shared->RefID + "-" + std::to_string(out.requests.size());
        out.requests.push_back({"GET", name, relativeMetricsURL(*shared)});
        out.names[name] = {shared};
        name_of_resource[id] = std::move(name);
      }
    }
  }
  return out;
}

Result<armBatchResponseBody> executeARMBatch(const Context& ctx, const http::ClientPtr& client,
                                             std::string_view base_url,
                                             const std::vector<armBatchSubRequest>& requests) {
  base::JsonWriter w;
  w.BeginObject().Key("requests").BeginArray();
  for (const auto& r : requests) {
    w.BeginObject().Key("httpMethod").String(r.httpMethod).Key("name").String(r.name).Key("url").String(r.url);
    w.EndObject();
  }
  w.EndArray().EndObject();

  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  http::Request req;
  req.method = "POST";
  req.url = std::string(base_url) + "/batch?api-version=" + std::string(kARMBatchAPIVersion);
  req.header.Set("Content-Type", "application/json");
  req.body = w.Take();
  req.max_response_bytes = kMaxARMBatchResponseBytes;

  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return Fail(backend::DownstreamError(resp.error()));
  // Only the plugin's own cap cuts the body quietly; the host's limit fails
  // the read with its own error.
  const bool cut = resp->body_error && Is(resp->body_error, http::ErrResponseTooLarge()) &&
                   !IsKind(resp->body_error, http::kResponseLimitExceeded);
  // A cut body is not failed yet: a status outside 200 to 299 says more than the cut does, and its
  // error can be made from the part that arrived. Only a successful answer fails for being cut,
  // further down.
  if (resp->body_error && !cut) {
    return Fail(Error::WithCause("failed to read ARM batch response body: " + resp->body_error.Message(),
                                 resp->body_error));
  }
  // 202 lies inside the success range, so it must be caught before the range check, or its body
  // would be decoded as results.
  if (resp->status == 202) return Fail("ARM batch returned 202 Accepted (async); async polling is not implemented");
  if (resp->status < 200 || resp->status > 299) {
    return Fail(utils::CreateResponseErrorFromStatusCode(resp->status, resp->Status(), resp->body));
  }
  if (cut) {
    return Fail(Error::WithCause("failed to unmarshal ARM batch response: " + resp->body_error.Message(),
                                 resp->body_error));
  }
  return decodeARMBatchResponse(std::move(resp->body));
}

// Answers are matched by name, so their order does not matter. A query can end up with both frames
// and an error when only some of its sub-requests fail.
fallbackFrames parseFallbackResponse(const armBatchResponseBody& body, const fallbackNameMap& names,
                                     std::string_view portal_url, std::string_view subscription_name,
                                     const sdk::log::Logger& logger) {
  fallbackFrames out;
  std::map<std::string, std::vector<Error>> errors;
  for (const auto& sub : body.responses) {
    auto mapped = names.find(sub.name);
    if (mapped == names.end() || mapped->second.empty()) {
      logger.Warn("ARM /batch fallback response contained an unknown sub-request name; skipping", {"name", sub.name});
      continue;
    }
    const auto& queries = mapped->second;
    if (sub.httpStatusCode < 200 || sub.httpStatusCode > 299) {
      for (const auto& q : queries) {
        errors[q->RefID].push_back(Error::New("fallback query " + base::Quote(q->RefID) + " failed (status " +
                                              std::to_string(sub.httpStatusCode) + "): " + sub.content));
      }
      continue;
    }
    // The queries of one sub-request share their parameters, so one decoding serves them all.
    auto answer = decodeMetricsResponse(sub.content, aggregationMember(*queries.front()));
    if (!answer) {
      for (const auto& q : queries) {
        errors[q->RefID].push_back(Error::WithCause(
            "failed to parse fallback response for " + base::Quote(q->RefID) + ": " + answer.error().Message(),
            answer.error()));
      }
      continue;
    }
    // parseResponse consumes its answer, so each query but the last gets a copy, with the series
    // cloned one by one. With three queries, the first two clone and the third takes the original;
    // moving it any earlier would leave nothing to copy.
    for (size_t i = 0; i < queries.size(); ++i) {
      MetricsAnswer own;
      if (i + 1 == queries.size()) {
        own = std::move(*answer);
      } else {
        own.Response = answer->Response;
        for (const auto& s : answer->Series) own.Series.push_back(s.Clone());
      }
      auto frames = parseResponse(std::move(own), *queries[i], portal_url, subscription_name);
      if (!frames) {
        errors[queries[i]->RefID].push_back(frames.error());
        continue;
      }
      for (auto& f : *frames) out.Frames.push_back(std::move(f));
    }
  }
  // Several failures of one query are joined into a single error, so the caller attaches one for
  // each ref ID.
  for (const auto& [ref_id, list] : errors) out.Errors[ref_id] = joinErrors(list);
  return out;
}

void AzureMonitorDatasource::fallbackBatch(const Context& ctx, const batchResult& result, fallbackSplits& splits,
                                           const DatasourceInfo& dsInfo, const http::ClientPtr& arm_client,
                                           const std::string& arm_url, const std::string& portal_url,
                                           backend::QueryDataResponse& resp) {
  const Batch& batch = result.Batch;
  auto attachToBatch = [&](const Error& err) {
    for (const auto& q : batch.Queries) attachErr(resp, q->RefID, err);
  };
  Logger.Debug("metrics batch failed with a retryable error; falling back to ARM /batch",
               {"statusCode", result.StatusCode, "numResources", static_cast<long long>(batch.ResourceIDs.size())});

  // When the build fails or yields no requests, the queries get result.Err, the error that led
  // here; the reason for the fallback's own failure is only logged.
  auto subs = buildFallbackSubRequests(batch, splits);
  if (!subs) {
    Logger.Warn("failed to build ARM /batch fallback requests; surfacing the original batch error",
                {"err", subs.error()});
    attachToBatch(result.Err);
    return;
  }
  if (subs->requests.empty()) {
    Logger.Warn("ARM /batch fallback produced no sub-requests; surfacing the original batch error");
    attachToBatch(result.Err);
    return;
  }
  // Looked up once, before the first chunk is sent, because the parsing of each chunk needs the
  // name.
  auto subscription_name = subscriptions_.retrieveSubscriptionDetails(
      arm_client, ctx, batch.Key.Subscription, arm_url, dsInfo.DatasourceID, dsInfo.Namespace, dsInfo.Credentials);
  if (!subscription_name) {
    attachToBatch(subscription_name.error());
    return;
  }

  // Splits the requests into calls of at most kMaxARMBatchSubRequests: if that were 20, 45
  // requests would go out as 20, 20 and 5. A chunk that fails marks only the queries behind its
  // own sub-requests, and the loop goes on.
  for (size_t start = 0; start < subs->requests.size(); start += kMaxARMBatchSubRequests) {
    const size_t end = std::min(subs->requests.size(), start + kMaxARMBatchSubRequests);
    const std::vector<armBatchSubRequest> chunk(subs->requests.begin() + static_cast<ptrdiff_t>(start),
                                                subs->requests.begin() + static_cast<ptrdiff_t>(end));
    auto answer = executeARMBatch(ctx, arm_client, arm_url, chunk);
    if (!answer) {
      Logger.Warn("ARM /batch fallback request failed",
                  {"err", answer.error(), "numSubRequests", static_cast<long long>(chunk.size())});
      for (const auto& sub : chunk) {
        for (const auto& ref_id : refIDsOf(subs->names[sub.name])) attachErr(resp, ref_id, answer.error());
      }
      continue;
    }
    auto parsed = parseFallbackResponse(*answer, subs->names, portal_url, *subscription_name, Logger);
    for (auto& f : parsed.Frames) resp.Responses[f->RefID].Frames.push_back(f);
    for (const auto& [ref_id, err] : parsed.Errors) {
      Logger.Warn("ARM /batch fallback returned partial failures", {"refID", ref_id, "err", err});
      attachErr(resp, ref_id, err);
    }
  }
  // A query that got neither frames nor an error still needs an entry, so an empty one is added;
  // try_emplace leaves existing entries untouched.
  for (const auto& q : batch.Queries) resp.Responses.try_emplace(q->RefID);
}

}  // namespace kv::azmon::metrics
