// The answers of the batch metrics paths: the metrics data plane's batch
// answer (for every aggregation's member) and the resource manager's batch
// answer. Each decodes or fails cleanly.
#include <string>

#include "azuremonitor/metrics/parse_response.h"
#include "fuzz_support.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::Text(data, size));
  for (const char* member : {"average", "total", "count", "maximum", "minimum"}) {
    (void)azmon::metrics::decodeBatchResponse(body, member);
  }
  (void)azmon::metrics::decodeARMBatchResponse(body);
  return 0;
}
