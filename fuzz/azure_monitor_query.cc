// The query document of a data query, as the host sends it: decoding must
// fail cleanly or round-trip through its encoding, the one-pass and the
// direct decoders must agree with the general one, and a decoded metrics
// query must build its request or fail cleanly.
#include <chrono>

#include "azuremonitor/dataquery/azure_monitor_query.h"
#include "azuremonitor/metrics/build_query.h"
#include "fuzz_support.h"

using namespace kv;

namespace {

// A fast decoder's answer, when it gives one, must be the general one's.
void checkAgainstGeneral(const std::optional<Result<azmon::dataquery::AzureMonitorQuery>>& fast,
                         const Result<azmon::dataquery::AzureMonitorQuery>& general, std::string_view which,
                         std::string_view text) {
  if (!fast) return;
  const std::string name(which);
  fuzz::Check(fast->has_value() == general.has_value(), name + " disagrees on success", text);
  if (general) {
    fuzz::Check(**fast == *general, name + " reads another query", text);
    fuzz::Check(azmon::dataquery::EncodeAzureMonitorQuery(**fast) == azmon::dataquery::EncodeAzureMonitorQuery(*general),
                name + " reads a query that encodes apart", text);
  } else {
    fuzz::Check(fast->error().Message() == general.error().Message(), name + " words its error apart", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const auto general = azmon::dataquery::DecodeAzureMonitorQueryGenerally(text);
  checkAgainstGeneral(azmon::dataquery::DecodeAzureMonitorQueryInOnePass(text), general, "the one-pass decoder", text);
  checkAgainstGeneral(azmon::dataquery::DecodeAzureMonitorQueryDirect(text), general, "the direct decoder", text);
  auto query = azmon::dataquery::DecodeAzureMonitorQuery(text);
  fuzz::Check(query.has_value() == general.has_value(), "the decoder disagrees with the general one on success", text);
  if (!query) {
    fuzz::Check(query.error().Message() == general.error().Message(), "the decoder words its error apart", text);
    return 0;
  }
  fuzz::Check(*query == *general, "the decoder reads another query than the general one", text);

  const std::string encoded = azmon::dataquery::EncodeAzureMonitorQuery(*query);
  auto again = azmon::dataquery::DecodeAzureMonitorQuery(encoded);
  fuzz::Check(static_cast<bool>(again), "the encoding of a decoded query does not decode", encoded);
  fuzz::Check(azmon::dataquery::EncodeAzureMonitorQuery(*again) == encoded, "the query does not round-trip", encoded);

  sdk::backend::DataQuery dq;
  dq.RefID = query->RefId;
  dq.QueryType = "Azure Monitor";
  dq.JSON = std::string(text);
  dq.Interval = std::chrono::milliseconds(size * 1000);
  dq.MaxDataPoints = static_cast<int64_t>(size);
  dq.TimeRange.From = sdk::backend::Time(std::chrono::seconds(1'700'000'000));
  dq.TimeRange.To = dq.TimeRange.From + std::chrono::hours(1);
  (void)azmon::metrics::buildQuery(dq, "00000000-0000-0000-0000-000000000000");
  return 0;
}
