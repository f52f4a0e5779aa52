// An answer of the resource-manager metrics API, as Azure sends it: decoding
// fails cleanly or gives frames, and every frame made from it encodes in
// both wire forms.
#include <array>
#include <chrono>

#include "azuremonitor/metrics/build_query.h"
#include "azuremonitor/metrics/metric_frame.h"
#include "azuremonitor/metrics/parse_response.h"
#include "fuzz_support.h"

using namespace kv;

namespace {

// The built requests of one query per aggregation, with an alias that uses
// every pattern of the legend.
const std::array<azmon::types::AzureMonitorQuery, 5>& queries() {
  static const auto built = [] {
    std::array<azmon::types::AzureMonitorQuery, 5> out;
    const char* aggregations[] = {"Average", "Total", "Count", "Maximum", "Minimum"};
    for (size_t i = 0; i < out.size(); ++i) {
      sdk::backend::DataQuery dq;
      dq.RefID = "A";
      dq.QueryType = "Azure Monitor";
      dq.Interval = std::chrono::minutes(1);
      dq.MaxDataPoints = 1000;
      dq.TimeRange.From = sdk::backend::Time(std::chrono::seconds(1'700'000'000));
      dq.TimeRange.To = dq.TimeRange.From + std::chrono::hours(1);
      dq.JSON = std::string(R"({"refId":"A","queryType":"Azure Monitor","azureMonitor":{"resources":[)") +
                R"({"subscription":"9f8e7d6c-5b4a-4321-9876-0123456789ab","resourceGroup":"rg","metricNamespace":)" +
                R"("Microsoft.Compute/virtualMachines","resourceName":"vm1","region":"westeurope"}],)" +
                R"("metricNamespace":"Microsoft.Compute/virtualMachines","metricName":"Percentage CPU",)" +
                R"("aggregation":")" + aggregations[i] + R"(","timeGrain":"PT5M","alias":)" +
                R"("{{ resourcename }} {{ metric }} {{ dimensionname }} {{ dimensionvalue }} {{ namespace }} )" +
                R"({{ resourcegroup }} {{ subscription }} {{ host }} {{ arbitrary }}"}})";
      auto q = azmon::metrics::buildQuery(dq, "9f8e7d6c-5b4a-4321-9876-0123456789ab");
      if (!q) fuzz::Broken("the fixed metrics query does not build", q.error().Message());
      out[i] = std::move(*q);
    }
    return out;
  }();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& query = queries()[size % queries().size()];
  auto answer = azmon::metrics::decodeMetricsResponse(std::string(fuzz::Text(data, size)),
                                                      azmon::metrics::aggregationMember(query));
  if (!answer) return 0;
  auto frames = azmon::metrics::parseResponse(std::move(*answer), query, "https://portal.localhost", "Sub name");
  if (!frames) return 0;
  fuzz::CheckAllEncode(*frames, "a metrics frame");
  return 0;
}
