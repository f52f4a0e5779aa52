// The KQL macro engine on any query text: it gives the text with every macro
// replaced or a macro error, never a crash, and text without a "$" passes
// unchanged.
#include <chrono>
#include <string>
#include <string_view>

#include "azuremonitor/macros/kql_macros.h"
#include "fuzz_support.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view kql = fuzz::Text(data, size);
  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.Interval = std::chrono::minutes(1);
  q.MaxDataPoints = 1000;
  q.TimeRange.From = sdk::backend::Time(std::chrono::seconds(1'700'000'000));
  q.TimeRange.To = q.TimeRange.From + std::chrono::hours(6);
  const azmon::DatasourceInfo info;
  auto out = azmon::macros::KqlInterpolate(q, info, kql);
  if (kql.find('$') == std::string_view::npos) {
    fuzz::Check(out && *out == kql, "text without macros changed", out ? *out : out.error().Message());
  }
  return 0;
}
