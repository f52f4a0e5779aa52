#include "azuremonitor/metrics/batch_frames.h"

#include <unordered_map>

#include "azuremonitor/metrics/metric_frame.h"
#include "azuremonitor/metrics/response_errors.h"
#include "base/format.h"

namespace kv::azmon::metrics {

namespace data = sdk::data;

namespace {

// An ID ending in "/virtualMachines/vm1/" gives "vm1", and one without a slash is returned whole.
// The result is a view into the argument, which must outlive it.
std::string_view resourceNameOf(std::string_view resource_id) {
  while (!resource_id.empty() && resource_id.back() == '/') resource_id.remove_suffix(1);
  const size_t slash = resource_id.rfind('/');
  return slash == std::string_view::npos ? resource_id : resource_id.substr(slash + 1);
}

}  // namespace

std::pair<sdk::backend::Frames, Error> framesFromBatchResponseValue(BatchValue& value,
                                                                    const types::AzureMonitorQuery& query,
                                                                    std::string_view portal_url,
                                                                    std::string_view subscription_name,
                                                                    bool consume) {
  sdk::backend::Frames frames;
  std::vector<Error> errors;
  const std::string_view resource_name = resourceNameOf(value.ResourceID);
  // The link names the query's metric on this resource: every series shares it.
  const data::DataLink link = portalLink(query, portal_url, value.ResourceID, resource_name);
  for (BatchMetric& metric : value.Metrics) {
    if (!metric.ErrorCode.empty() && metric.ErrorCode != "Success") {
      errors.push_back(Error::New("metric " + base::Quote(metric.Metric.Name.Value) + " for resource " +
                                  base::Quote(value.ResourceID) + ": " + metric.ErrorCode));
      continue;
    }
    // The legend sees this metric and the resource's namespace.
    types::AzureMonitorResponse response;
    response.Value.push_back(metric.Metric);
    response.Namespace = value.Namespace;
    for (SeriesColumns& series : metric.Series) {
      auto frame = buildMetricFrame(query, consume ? std::move(series) : series.Clone(),
                                    metric.Metric.Name.LocalizedValue, metric.Metric.Unit, value.ResourceID,
                                    resource_name, response, subscription_name, link);
      if (!frame) {
        errors.push_back(frame.error());
        continue;
      }
      frames.push_back(std::move(*frame));
    }
  }
  return {std::move(frames), joinErrors(errors)};
}

batchFrames parseBatchResponse(batchResult& result, std::string_view portal_url, std::string_view subscription_name,
                               const sdk::log::Logger& logger) {
  batchFrames out;
  // No response gives neither frames nor errors; the caller then leaves the batch's queries with
  // an empty entry.
  if (!result.Response) return out;
  std::unordered_map<std::string, std::vector<const types::AzureMonitorQuery*>> by_resource;
  for (const auto& q : result.Batch.Queries) {
    // The index borrows pointers from the queries that the batch owns, which stay alive as long as
    // the result does.
    for (const auto& [id, resource] : q->Resources) by_resource[base::ToLower(id)].push_back(q.get());
  }
  std::map<std::string, std::vector<Error>> errors;
  for (BatchValue& value : result.Response->Values) {
    auto it = by_resource.find(base::ToLower(value.ResourceID));
    if (it == by_resource.end()) {
      logger.Warn("batch response contained a resource ID not present in any query; skipping",
                  {"resourceID", value.ResourceID});
      continue;
    }
    const auto& queries = it->second;
    for (size_t i = 0; i < queries.size(); ++i) {
      // The last argument is true just for the final query: with three queries, the first two get
      // clones and the third takes the series. Moving earlier would leave nothing for those that
      // follow.
      auto [frames, err] = framesFromBatchResponseValue(value, *queries[i], portal_url, subscription_name,
                                                        i + 1 == queries.size());
      for (auto& f : frames) out.Frames.push_back(std::move(f));
      // One query can fail for several resources, so its errors are listed here and joined once
      // all values are done.
      if (err) errors[queries[i]->RefID].push_back(std::move(err));
    }
  }
  for (const auto& [ref_id, list] : errors) out.Errors[ref_id] = joinErrors(list);
  return out;
}

}  // namespace kv::azmon::metrics
