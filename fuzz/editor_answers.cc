// What the query editor's endpoints read: a workspace schema answer (decoded,
// then written back, which must read again to the same text), the error text
// of a failed Log Analytics call, and the editor's usage-estimate request.
#include <string>
#include <string_view>

#include "azuremonitor/loganalytics/logs_error_answer.h"
#include "azuremonitor/loganalytics/metadata_record.h"
#include "azuremonitor/loganalytics/usage_estimate.h"
#include "fuzz_support.h"

using namespace kv;
namespace la = azmon::loganalytics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  if (auto schema = la::DecodeMetadata(body)) {
    const std::string once = la::EncodeMetadata(*schema);
    auto again = la::DecodeMetadata(once);
    fuzz::Check(static_cast<bool>(again), "a written schema does not read", once);
    fuzz::Check(la::EncodeMetadata(*again) == once, "a schema does not round-trip", once);
  }
  (void)la::logsErrorText(body, fuzz::CheckingLogger());
  if (auto payload = la::decodeUsagePayload(body)) (void)la::buildUsageQuery(*payload);
  return 0;
}
