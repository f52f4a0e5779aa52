// An answer of the resource-manager metrics API, as Azure sends it: decoding
// fails cleanly or gives frames, and every frame made from it encodes in
// both wire forms. Points read straight from the bytes read as the general
// decoder reads them: the same frames, or the same failure.
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "azuremonitor/metrics/build_query.h"
#include "azuremonitor/metrics/metric_frame.h"
#include "azuremonitor/metrics/parse_response.h"
#include "fuzz_support.h"

using namespace kv;

namespace {

// The built requests of one query per aggregation, with an alias that uses
// every pattern of the legend.
const std::array<azmon::types::AzureMonitorQuery, 5>& queries() {
  // Built on the first call and kept for the life of the process, so later inputs pay nothing for
  // it and all see the same five queries.
  static const auto built = [] {
    std::array<azmon::types::AzureMonitorQuery, 5> out;
    const char* aggregations[] = {"Average", "Total", "Count", "Maximum", "Minimum"};
    // out and aggregations are indexed by the same i, so the array size and the number of names
    // must change together.
    for (size_t i = 0; i < out.size(); ++i) {
      sdk::backend::DataQuery dq;
      dq.RefID = "A";
      dq.QueryType = "Azure Monitor";
      dq.Interval = std::chrono::minutes(1);
      dq.MaxDataPoints = 1000;
      // A fixed time range instead of the clock keeps a run repeatable: the same input meets the
      // same query.
      dq.TimeRange.From = sdk::backend::Time(std::chrono::seconds(1'700'000'000));
      dq.TimeRange.To = dq.TimeRange.From + std::chrono::hours(1);
      // The leading std::string makes each + join text, since two plain literals cannot be added.
      // Only the aggregation differs between the five queries.
      dq.JSON = std::string(R"({"refId":"A","queryType":"Azure Monitor","azureMonitor":{"resources":[)") +
                R"({"subscription":"9f8e7d6c-5b4a-4321-9876-0123456789ab","resourceGroup":"rg","metricNamespace":)" +
                R"("Microsoft.Compute/virtualMachines","resourceName":"vm1","region":"westeurope"}],)" +
                R"("metricNamespace":"Microsoft.Compute/virtualMachines","metricName":"Percentage CPU",)" +
                R"("aggregation":")" + aggregations[i] + R"(","timeGrain":"PT5M","alias":)" +
                R"("{{ resourcename }} {{ metric }} {{ dimensionname }} {{ dimensionvalue }} {{ namespace }} )" +
                R"({{ resourcegroup }} {{ subscription }} {{ host }} {{ arbitrary }}"}})";
      auto q = azmon::metrics::buildQuery(dq, "9f8e7d6c-5b4a-4321-9876-0123456789ab");
      // This query does not depend on the fuzz input, so a failure to build it is reported instead
      // of being passed over like a bad answer.
      if (!q) fuzz::Broken("the fixed metrics query does not build", q.error().Message());
      out[i] = std::move(*q);
    }
    return out;
  }();
  return built;
}

}  // namespace

namespace {

// The frames of the answer as Arrow blobs, or the failure.
std::vector<std::string> readOut(const azmon::types::AzureMonitorQuery& query, std::string body,
                                 azmon::metrics::PointReading points) {
  auto answer = azmon::metrics::decodeMetricsResponse(std::move(body), azmon::metrics::aggregationMember(query), points);
  if (!answer) return {"error: " + answer.error().Message()};
  auto frames = azmon::metrics::parseResponse(std::move(*answer), query, "https://portal.localhost", "Sub name");
  if (!frames) return {"frames: " + frames.error().Message()};
  fuzz::CheckAllEncode(*frames, "a metrics frame");
  auto blobs = sdk::data::MarshalArrow(*frames);
  return blobs ? *blobs : std::vector<std::string>{"arrow: " + blobs.error().Message()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& query = queries()[size % queries().size()];
  const std::string body(fuzz::Text(data, size));
  const auto plain = readOut(query, body, azmon::metrics::PointReading::kPlainFirst);
  const auto general = readOut(query, body, azmon::metrics::PointReading::kGeneral);
  fuzz::Check(plain == general, "points read from the bytes differ from the general decoder's",
              plain.empty() || general.empty() ? "" : plain.front().substr(0, 200) + "\n" + general.front().substr(0, 200));
  return 0;
}
