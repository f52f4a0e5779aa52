#pragma once
// Requests to the regional metrics batch API: one POST per batch to
// "<region>.<data-plane host>", at most ten in flight, answers read up to
// 32 MiB and decoded on the task that received them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "azuremonitor/metrics/batch_query.h"
#include "azuremonitor/metrics/parse_response.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/httpclient/http.h"

namespace kv::azmon::metrics {

inline constexpr size_t kMaxBatchesInFlight = 10;
inline constexpr int64_t kMaxBatchResponseBytes = 32 << 20;
inline constexpr std::string_view kBatchAPIVersion = "2023-10-01";

struct batchResult {
  metrics::Batch Batch;
  std::optional<BatchAnswer> Response;  // absent on failure
  int StatusCode = 0;                   // 0 when no HTTP status was received
  Error Err;
};

// The endpoint host (with port) of a region: "<region>.<host>", or
// "global.<host>" without a region.
Result<std::string> getRegionalEndpoint(std::string_view region, std::string_view data_plane_url);
// "https://<regional host>/subscriptions/<sub>/metrics:getBatch?<parameters>".
Result<std::string> buildBatchURL(const Batch& batch);
// The POST of a batch with {"resourceids": [...]} as its body.
Result<sdk::httpclient::Request> buildBatchRequest(const Batch& batch);

// Sends one batch and decodes its answer; the result's Batch is left empty.
batchResult executeBatchRequest(const Context& ctx, const Batch& batch, const sdk::httpclient::ClientPtr& client);

// Sends every batch, at most kMaxBatchesInFlight at once, and returns when
// all have finished; results keep the batch order.
std::vector<batchResult> executeBatchRequests(const Context& ctx, const std::vector<Batch>& batches,
                                              const sdk::httpclient::ClientPtr& client);

}  // namespace kv::azmon::metrics
