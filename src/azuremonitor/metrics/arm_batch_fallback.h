#pragma once
// When a batch request fails in a way that may pass (nothing received, 429,
// 5xx), its queries are asked again per resource through the resource
// manager's batch endpoint, which runs up to 20 GET requests inside one POST.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "azuremonitor/metrics/batch_query.h"
#include "azuremonitor/metrics/parse_response.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/query_data.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/logger.h"

namespace kv::azmon::metrics {

inline constexpr size_t kMaxARMBatchSubRequests = 20;
inline constexpr std::string_view kARMBatchAPIVersion = "2020-06-01";
inline constexpr int64_t kMaxARMBatchResponseBytes = 32 << 20;

struct armBatchSubRequest {
  std::string httpMethod;
  std::string name;
  std::string url;  // relative to the resource-manager root, with its query string
};

// Sub-request name -> the built queries it answers.
using fallbackNameMap = std::map<std::string, std::vector<BuiltQueryPtr>>;

struct fallbackSubRequests {
  std::vector<armBatchSubRequest> requests;
  fallbackNameMap names;
};

// The original queries of a call split per resource and built, each on the
// first batch that needs it, and kept for the other failed batches of the
// call. Under throttling every batch of a call fails, and each needs only
// its own resources out of the same split: splitting again per batch would
// cost the number of batches times the whole split.
class fallbackSplits {
 public:
  // One query's built copies in split order, and where each resource ID
  // (a key of their Resources maps) is asked for.
  struct split {
    std::vector<BuiltQueryPtr> queries;
    std::unordered_map<std::string, std::vector<size_t>> positions;
  };

  // `index` finds the original queries by reference ID; both must outlive
  // this object.
  fallbackSplits(const std::map<std::string, sdk::backend::DataQuery>& index, const DatasourceInfo& dsInfo)
      : index_(index), dsInfo_(dsInfo) {}

  // The split of the query with this reference ID, or its failure; null
  // when the index has no such query.
  const Result<split>* Of(const std::string& ref_id);

 private:
  const std::map<std::string, sdk::backend::DataQuery>& index_;
  const DatasourceInfo& dsInfo_;
  std::map<std::string, Result<split>> splits_;
};

// One GET per resource of the batch, rebuilt from the original queries of
// the batch. Queries of the batch asking for the same resource share the
// sub-request of the first of them.
Result<fallbackSubRequests> buildFallbackSubRequests(const Batch& batch, fallbackSplits& splits);

// The built query's path and parameters, relative to the resource-manager root.
std::string relativeMetricsURL(const types::AzureMonitorQuery& query);

// POSTs one chunk of sub-requests to "<base>/batch".
Result<armBatchResponseBody> executeARMBatch(const Context& ctx, const sdk::httpclient::ClientPtr& client,
                                             std::string_view base_url,
                                             const std::vector<armBatchSubRequest>& requests);

struct fallbackFrames {
  sdk::backend::Frames Frames;
  std::map<std::string, Error> Errors;  // per reference ID, joined
};

// The frames of each sub-response for the queries it answers.
fallbackFrames parseFallbackResponse(const armBatchResponseBody& body, const fallbackNameMap& names,
                                     std::string_view portal_url, std::string_view subscription_name,
                                     const sdk::log::Logger& logger);

}  // namespace kv::azmon::metrics
