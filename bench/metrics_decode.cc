// Decoding of a resource-manager metrics answer (50 series of 1,440 points,
// every aggregation present) into frames and Arrow blobs, beside simdjson's
// parse-only throughput of the same bytes in the same run.
//
// Reports "decode_MBps" (answer bytes per second, from the body to Arrow
// blobs), "parse_MBps" (a full simdjson DOM parse of the same body) and their
// ratio; the goal is a ratio of at least 0.75.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "azuremonitor/metrics/parse_response.h"
#include "base/format.h"
#include "bench/metric_points.h"
#include "sdk/data/arrow_writer.h"

namespace kv::azmon::metrics {
namespace {

// Each series must come out as one Arrow blob; the benchmark compares the blob count with this
// number.
constexpr int kSeries = 50;
constexpr int kPoints = 1440;

const std::string& answerBody() {
  static const std::string body = [] {
    std::string b;
    b.reserve(16 << 20);
    b += R"({"cost":71999,"timespan":"2024-05-01T00:00:00Z/2024-05-02T00:00:00Z","interval":"PT1M","value":[{)";
    b += R"("id":"/subscriptions/sub/providers/Microsoft.Insights/metrics/Percentage CPU",)";
    b += R"("type":"Microsoft.Insights/metrics","name":{"value":"Percentage CPU","localizedValue":"Percentage CPU"},)";
    b += R"("displayDescription":"The percentage of allocated compute units in use","unit":"Percent","timeseries":[)";
    for (int s = 0; s < kSeries; ++s) {
      if (s) b += ',';
      b += R"({"metadatavalues":[{"name":{"value":"Microsoft.ResourceId","localizedValue":"Microsoft.ResourceId"},)";
      b += R"("value":"/subscriptions/sub/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm-)";
      b += std::to_string(s) + R"("}],"data":[)";
      bench::AppendDataPoints(b, s, kPoints);
      b += "]}";
    }
    b += R"(],"errorCode":"Success"}],"namespace":"Microsoft.Compute/virtualMachines","resourceregion":"westeurope"})";
    return b;
  }();
  return body;
}

types::AzureMonitorQuery benchQuery() {
  types::AzureMonitorQuery q;
  q.RefID = "A";
  q.URL = "/subscriptions/sub/providers/microsoft.insights/metrics";
  q.Params = {{"aggregation", "Average"}, {"metricnames", "Percentage CPU"},
              {"metricnamespace", "Microsoft.Compute/virtualMachines"}};
  q.Alias = "{{resourcename}} {{metric}}";
  return q;
}

void BM_MetricsDecodeToArrow(benchmark::State& state) {
  const std::string& body = answerBody();
  const auto query = benchQuery();
  simdjson::dom::parser dom;
  const simdjson::padded_string padded(body);

  double decode_s = 0, parse_s = 0;
  for (auto _ : state) {
    // The HTTP layer hands the body over with the tail room it keeps for
    // the decoder (see the transport's kBodyTailRoom).
    std::string received;
    received.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    received = body;
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = decodeMetricsResponse(std::move(received), aggregationMember(query));
    if (!answer) {
      state.SkipWithError(answer.error().Message().c_str());
      break;
    }
    auto frames = parseResponse(std::move(*answer), query, "https://portal.azure.com", "Production");
    auto blobs = sdk::data::MarshalArrow(*frames);
    const auto t1 = std::chrono::steady_clock::now();
    if (!blobs || blobs->size() != kSeries) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(blobs->data());

    simdjson::dom::element doc;
    const auto err = dom.parse(padded).get(doc);
    const auto t2 = std::chrono::steady_clock::now();
    if (err) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);

    const double d = std::chrono::duration<double>(t1 - t0).count();
    decode_s += d;
    parse_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(d);
  }
  const double total = static_cast<double>(body.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["decode_MBps"] = total / decode_s / 1e6;
  state.counters["parse_MBps"] = total / parse_s / 1e6;
  state.counters["ratio"] = parse_s / decode_s;
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_MetricsDecodeToArrow)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace kv::azmon::metrics

BENCHMARK_MAIN();
