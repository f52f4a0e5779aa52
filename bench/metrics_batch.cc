// The batch answer path of a metrics query over 500 virtual machines of one
// subscription and region (1 metric, 1,440 points each): the batch requests
// the query takes, and the decoding of their answers into frames and Arrow
// blobs beside simdjson's parse-only throughput of the same bytes in the
// same run.
//
// Reports "requests_per_query" (batch requests the query takes; 10 for 500
// resources), "decode_MBps" (answer bytes per second, from the bodies to
// Arrow blobs), "parse_MBps" (a full simdjson DOM parse of the same bodies)
// and their ratio; the goal is a ratio of at least 0.25.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azuremonitor/metrics/batch_frames.h"
#include "azuremonitor/metrics/batch_query.h"
#include "azuremonitor/metrics/batch_request.h"
#include "base/format.h"
#include "sdk/data/arrow_writer.h"
#include "sdk/log/logger.h"

namespace kv::azmon::metrics {
namespace {

// Also the number of Arrow blobs that each iteration must produce, since the benchmark expects one
// frame per resource.
constexpr int kResources = 500;
// One point a minute for 24 hours (24 x 60 = 1440). It has to agree with the PT1M grain and the
// day-long range in query().
constexpr int kPoints = 1440;
constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

// Drops log lines. The benchmark passes such a logger to parseBatchResponse inside the timed part,
// where writing lines out would count as decoding time.
class DiscardSink : public sdk::log::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

sdk::backend::DataQuery query() {
  nlohmann::json resources = nlohmann::json::array();
  // Names run from vm-1000 to vm-1499, so no two resources coincide. An entry holds just group and
  // name; subscription and region are given once, outside the list.
  for (int i = 0; i < kResources; ++i) {
    resources.push_back({{"resourceGroup", "rg"}, {"resourceName", "vm-" + std::to_string(1000 + i)}});
  }
  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.QueryType = "Azure Monitor";
  q.Interval = std::chrono::minutes(1);
  q.TimeRange.From = sdk::backend::Time(std::chrono::seconds(1714521600));
  // answerOf starts its timestamps at the same second as From, so its last point, minute 1439, is
  // 23:59 and still lies before To.
  q.TimeRange.To = q.TimeRange.From + std::chrono::hours(24);
  q.JSON = nlohmann::json{{"subscription", kSub},
                          {"azureMonitor",
                           {{"resources", resources},
                            {"metricNamespace", "Microsoft.Compute/virtualMachines"},
                            {"metricName", "Percentage CPU"},
                            {"region", "westeurope"},
                            {"aggregation", "Average"},
                            {"timeGrain", "PT1M"},
                            {"alias", "{{resourcename}} {{metric}}"}}}}
               .dump();
  return q;
}

// Takes the query through the same steps as the plugin's batch path: decode the JSON model, build
// the queries, group them, then cut the groups into batches. The size of the result is what
// "requests_per_query" reports.
std::vector<Batch> batchesOf(const sdk::backend::DataQuery& q) {
  DatasourceInfo ds;
  auto model = dataquery::DecodeAzureMonitorQuery(q.JSON);
  auto built = buildQueriesForBatch(q, *model, ds, sdk::log::Logger(std::make_shared<DiscardSink>()));
  std::vector<BuiltQueryPtr> shared;
  // Grouping takes shared pointers to const queries, so each built query is moved into one; the
  // elements left in built are not used again.
  for (auto& b : *built) shared.push_back(std::make_shared<const types::AzureMonitorQuery>(std::move(b)));
  return createBatches(groupQueriesForBatch(shared), "https://metrics.monitor.azure.com");
}

// The answer of one batch, shaped like Azure's, every aggregation present.
std::string answerOf(const Batch& batch) {
  std::string b;
  // An estimate of 110 bytes a point, to avoid repeated regrowth; a batch of 50 resources reserves
  // 50 x 1440 x 110 = 7,920,000 bytes. The string may still grow beyond it.
  b.reserve(batch.ResourceIDs.size() * kPoints * 110);
  b += R"({"values":[)";
  const auto start = base::SysTime(std::chrono::seconds(1714521600));
  char num[160];
  for (size_t r = 0; r < batch.ResourceIDs.size(); ++r) {
    if (r) b += ',';
    b += R"({"starttime":"2024-05-01T00:00:00Z","endtime":"2024-05-02T00:00:00Z","interval":"PT1M",)";
    // The literal ends inside an open JSON string: the resource ID appended next fills it, and the
    // literal after that begins with the closing quote.
    b += R"("namespace":"Microsoft.Compute/virtualMachines","resourceregion":"westeurope","resourceid":")";
    b += batch.ResourceIDs[r] + R"(","value":[{"id":")" + batch.ResourceIDs[r];
    b += R"(/providers/Microsoft.Insights/metrics/Percentage CPU","type":"Microsoft.Insights/metrics",)";
    b += R"("name":{"value":"Percentage CPU","localizedValue":"Percentage CPU"},"unit":"Percent",)";
    b += R"("timeseries":[{"metadatavalues":[],"data":[)";
    for (int p = 0; p < kPoints; ++p) {
      if (p) b += ',';
      b += R"({"timeStamp":")" + base::FormatRFC3339UTC(start + std::chrono::minutes(p)) + '"';
      // r is the position within this batch, and it shifts the gaps from one resource to the next:
      // resource 0 lacks values at minutes 0, 97, 194, resource 1 at 96, 193. Such a point keeps
      // its timestamp alone.
      if ((p + static_cast<int>(r)) % 97 != 0) {  // a few points without values, as Azure sends them
        // The remainder is taken on integers before the division, so averages stay between 5 and
        // 94.99. For p = 100, r = 1: 713 % 9000 / 100.0 = 7.13, giving average 12.13, minimum
        // 9.63, maximum 15.38 and total 48.52.
        const double avg = 5 + (p * 7 + static_cast<int>(r) * 13) % 9000 / 100.0;
        std::snprintf(num, sizeof num, R"(,"average":%.4f,"minimum":%.2f,"maximum":%.2f,"total":%.3f,"count":4)",
                      avg, avg - 2.5, avg + 3.25, avg * 4);
        b += num;
      }
      b += '}';
    }
    // Closes, in order, the points, the series, the series list, the metric, the metric list and
    // the resource.
    b += R"(]}],"errorCode":"Success"}]})";
  }
  b += "]}";
  return b;
}

void BM_MetricsBatchToArrow(benchmark::State& state) {
  const std::vector<Batch> batches = batchesOf(query());
  std::vector<std::string> bodies;
  std::vector<simdjson::padded_string> padded;
  size_t bytes = 0;
  for (const auto& b : batches) {
    bodies.push_back(answerOf(b));
    // A second copy with simdjson's padding behind it, made before the loop so that the parse
    // timing does not include copying.
    padded.emplace_back(bodies.back());
    bytes += bodies.back().size();
  }
  const sdk::log::Logger logger(std::make_shared<DiscardSink>());
  simdjson::dom::parser dom;

  double decode_s = 0, parse_s = 0;
  for (auto _ : state) {
    size_t frames = 0;
    // Decoding consumes its body by move, so each iteration needs new copies; they are made before
    // the clock starts.
    std::vector<std::string> received = bodies;  // the HTTP layer hands each body over
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batches.size(); ++i) {
      // The result, frames and blobs of a batch live inside this loop body, so freeing them is
      // part of the decode time.
      batchResult r;
      r.Batch = batches[i];
      auto answer = decodeBatchResponse(std::move(received[i]), "average");
      if (!answer) {
        state.SkipWithError(answer.error().Message().c_str());
        return;
      }
      r.Response = std::move(*answer);
      batchFrames parsed = parseBatchResponse(r, "https://portal.azure.com", "Production", logger);
      auto blobs = sdk::data::MarshalArrow(parsed.Frames);
      if (!blobs || !parsed.Errors.empty()) {
        state.SkipWithError("decoding failed");
        return;
      }
      frames += blobs->size();
      benchmark::DoNotOptimize(blobs->data());
    }
    const auto t1 = std::chrono::steady_clock::now();
    // Checked after t1, over the blobs of all batches together.
    if (frames != kResources) state.SkipWithError("not one frame per resource");
    for (const auto& p : padded) {
      simdjson::dom::element doc;
      // The parser is reused and keeps its buffers between documents; doc points into them and is
      // valid until the next parse.
      if (dom.parse(p).get(doc)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(doc);
    }
    const auto t2 = std::chrono::steady_clock::now();

    const double d = std::chrono::duration<double>(t1 - t0).count();
    decode_s += d;
    parse_s += std::chrono::duration<double>(t2 - t1).count();
    // Reports the decode time alone; the copies and the parse stay out of the benchmark's own
    // time.
    state.SetIterationTime(d);
  }
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["requests_per_query"] = static_cast<double>(batches.size());
  state.counters["decode_MBps"] = total / decode_s / 1e6;
  state.counters["parse_MBps"] = total / parse_s / 1e6;
  // Both throughputs share the same byte total, so the inverse quotient of the times is
  // decode_MBps / parse_MBps: 0.1 s of parsing against 0.4 s of decoding gives 0.25.
  state.counters["ratio"] = parse_s / decode_s;
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_MetricsBatchToArrow)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace kv::azmon::metrics

BENCHMARK_MAIN();
