// The batch answers turned into frames: the regional batch API's answer
// ("values", one entry per resource) and the resource manager's batch
// answer of the fallback ("responses", one sub-answer per sub-request),
// each handed to the queries that asked for its resources. Every frame
// belongs to a query of the batch and encodes in both wire forms; failures
// are per query.
#include <set>
#include <string>

#include "azuremonitor/metrics/arm_batch_fallback.h"
#include "azuremonitor/metrics/batch_frames.h"
#include "azuremonitor/metrics/parse_response.h"
#include "base/format.h"
#include "fuzz_support.h"

using namespace kv;
namespace metrics = azmon::metrics;

namespace {

const std::string kVmA = "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm-a";
const std::string kVmB = "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm-b";

metrics::BuiltQueryPtr query(const std::string& ref_id, const std::vector<std::string>& ids, const std::string& alias) {
  auto q = std::make_shared<azmon::types::AzureMonitorQuery>();
  q->RefID = ref_id;
  q->Alias = alias;
  q->Params.Set("aggregation", "Average");
  q->Params.Set("metricnames", "Percentage CPU");
  q->Params.Set("metricnamespace", "Microsoft.Compute/virtualMachines");
  q->Subscription = "sub-1";
  q->TimeRange.From = sdk::backend::Time(std::chrono::seconds(1'714'557'600));
  q->TimeRange.To = q->TimeRange.From + std::chrono::minutes(30);
  for (const auto& id : ids) {
    q->Resources[base::ToLower(id)] = {.ResourceGroup = "rg", .ResourceName = id.substr(id.rfind('/') + 1)};
  }
  return q;
}

// Two queries sharing vm-a, legends using every pattern.
const std::vector<metrics::BuiltQueryPtr>& queries() {
  static const std::vector<metrics::BuiltQueryPtr> qs = {
      query("A", {kVmA, kVmB},
            "{{ resourcename }} {{ metric }} {{ dimensionname }} {{ dimensionvalue }} {{ namespace }} "
            "{{ resourcegroup }} {{ subscription }} {{ arbitrary }}"),
      query("B", {kVmA}, "")};
  return qs;
}

void checkRefIDs(const sdk::backend::Frames& frames, const std::map<std::string, Error>& errors) {
  const std::set<std::string> known = {"A", "B"};
  for (const auto& f : frames) fuzz::Check(f && known.contains(f->RefID), "a frame of no query of the batch");
  for (const auto& [ref, err] : errors) {
    fuzz::Check(known.contains(ref), "a failure of no query of the batch", ref);
    fuzz::Check(static_cast<bool>(err), "a failure without an error", ref);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::Text(data, size));
  const auto logger = fuzz::CheckingLogger();

  if (auto answer = metrics::decodeBatchResponse(body, "average")) {
    metrics::batchResult result;
    result.Response = std::move(*answer);
    result.StatusCode = 200;
    result.Batch.Queries = queries();
    result.Batch.ResourceIDs = {base::ToLower(kVmA), base::ToLower(kVmB)};
    auto got = metrics::parseBatchResponse(result, "https://portal.localhost", "Production", logger);
    checkRefIDs(got.Frames, got.Errors);
    fuzz::CheckAllEncode(got.Frames, "a batch frame");
  }

  if (auto answer = metrics::decodeARMBatchResponse(body)) {
    // The sub-requests as the fallback names them: vm-a for both queries,
    // vm-b for the first.
    const metrics::fallbackNameMap names = {{"A-0", {queries()[0], queries()[1]}}, {"A-1", {queries()[0]}}};
    auto got = metrics::parseFallbackResponse(*answer, names, "https://portal.localhost", "Production", logger);
    checkRefIDs(got.Frames, got.Errors);
    fuzz::CheckAllEncode(got.Frames, "a fallback frame");
  }
  return 0;
}
