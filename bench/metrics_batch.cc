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
//
// BM_MetricsBatchQueryThrottled runs a whole query over 1,000 virtual
// machines (1 metric, 60 points each) through the batch executor twice per
// iteration, against in-process clients that answer from prepared bodies:
// once with every regional batch answered, once with every regional batch
// answering 429, so that the whole query goes through the resource
// manager's batch endpoint. It reports the process CPU per query of both
// ("unthrottled_cpu_ms", "throttled_cpu_ms") and their ratio; the goal is a
// ratio of at most 2 and a throttled query well under 500 ms.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azuremonitor/metrics/azure_monitor_datasource.h"
#include "azuremonitor/metrics/batch_frames.h"
#include "azuremonitor/metrics/batch_query.h"
#include "azuremonitor/metrics/batch_request.h"
#include "azuremonitor/route_names.h"
#include "base/format.h"
#include "bench/metric_points.h"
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

sdk::backend::DataQuery query(int n_resources = kResources, std::chrono::hours span = std::chrono::hours(24)) {
  nlohmann::json resources = nlohmann::json::array();
  for (int i = 0; i < n_resources; ++i) {
    resources.push_back({{"resourceGroup", "rg"}, {"resourceName", "vm-" + std::to_string(1000 + i)}});
  }
  sdk::backend::DataQuery q;
  q.RefID = "A";
  q.QueryType = "Azure Monitor";
  q.Interval = std::chrono::minutes(1);
  q.TimeRange.From = sdk::backend::Time(std::chrono::seconds(1714521600));
  q.TimeRange.To = q.TimeRange.From + span;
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

// The "value" list of one resource's answer, shaped like Azure's.
void appendMetricValues(std::string& b, const std::string& resource_id, int salt, int points) {
  b += R"("value":[{"id":")" + resource_id;
  b += R"(/providers/Microsoft.Insights/metrics/Percentage CPU","type":"Microsoft.Insights/metrics",)";
  b += R"("name":{"value":"Percentage CPU","localizedValue":"Percentage CPU"},"unit":"Percent",)";
  b += R"("timeseries":[{"metadatavalues":[],"data":[)";
  bench::AppendDataPoints(b, salt, points);
  b += R"(]}],"errorCode":"Success"}])";
}

// The answer of one batch.
std::string answerOf(const Batch& batch, int points = kPoints) {
  std::string b;
  b.reserve(batch.ResourceIDs.size() * points * 110);
  b += R"({"values":[)";
  for (size_t r = 0; r < batch.ResourceIDs.size(); ++r) {
    if (r) b += ',';
    b += R"({"starttime":"2024-05-01T00:00:00Z","endtime":"2024-05-02T00:00:00Z","interval":"PT1M",)";
    b += R"("namespace":"Microsoft.Compute/virtualMachines","resourceregion":"westeurope","resourceid":")";
    b += batch.ResourceIDs[r] + R"(",)";
    appendMetricValues(b, batch.ResourceIDs[r], static_cast<int>(r), points);
    b += '}';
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

// ---- a whole query, with and without throttling ---------------------------------

constexpr int kThrottledResources = 1000;
constexpr int kThrottledPoints = 60;
constexpr char kARM[] = "https://management.azure.com";

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

sdk::httpclient::Response answer(int status, std::string body) {
  sdk::httpclient::Response r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The resource manager's batch answer to a POST body: one metrics answer per
// sub-request, for the resource its URL names.
std::string armBatchAnswerOf(const std::string& request_body) {
  const nlohmann::json doc = nlohmann::json::parse(request_body);
  std::string b = R"({"responses":[)";
  int salt = 0;
  for (const auto& sub : doc["requests"]) {
    if (salt) b += ',';
    const std::string url = sub["url"];
    const std::string resource = url.substr(0, url.find("/providers/microsoft.insights/metrics"));
    b += R"({"name":)" + nlohmann::json(sub["name"]).dump() + R"(,"httpStatusCode":200,"content":{)";
    b += R"("cost":0,"timespan":"2024-05-01T00:00:00Z/2024-05-01T01:00:00Z","interval":"PT1M",)";
    appendMetricValues(b, resource, salt++, kThrottledPoints);
    b += R"(,"namespace":"Microsoft.Compute/virtualMachines","resourceregion":"westeurope"}})";
  }
  b += "]}";
  return b;
}

// Clients answering from prepared bodies: the regional batches (each answered,
// or every one 429), the subscription's name, and the resource manager's
// batch endpoint, whose answers are built on first sight of a request body
// and then kept, so that a timed query only looks them up.
struct CannedAzure {
  std::map<std::string, std::string> batch_answers;  // request body -> answer
  bool throttled = false;
  std::mutex mu;
  std::map<std::string, std::string> arm_batch_answers;

  sdk::httpclient::ClientPtr BatchClient() {
    return std::make_shared<const sdk::httpclient::Client>(
        [this](const Context&, sdk::httpclient::Request& req) -> Result<sdk::httpclient::Response> {
          if (throttled) return answer(429, R"({"error":{"code":"TooManyRequests"}})");
          auto it = batch_answers.find(req.body);
          if (it == batch_answers.end()) return answer(404, "{}");
          return answer(200, it->second);
        });
  }

  sdk::httpclient::ClientPtr ARMClient() {
    return std::make_shared<const sdk::httpclient::Client>(
        [this](const Context&, sdk::httpclient::Request& req) -> Result<sdk::httpclient::Response> {
          if (req.method == "GET") return answer(200, R"({"displayName":"Production"})");
          std::lock_guard lock(mu);
          auto [it, added] = arm_batch_answers.try_emplace(req.body);
          if (added) it->second = armBatchAnswerOf(req.body);
          return answer(200, it->second);
        });
  }
};

void BM_MetricsBatchQueryThrottled(benchmark::State& state) {
  const sdk::backend::DataQuery q = query(kThrottledResources, std::chrono::hours(1));
  CannedAzure azure;
  for (const auto& b : batchesOf(q)) {
    auto req = buildBatchRequest(b);
    if (!req) {
      state.SkipWithError(req.error().Message().c_str());
      return;
    }
    azure.batch_answers[req->body] = answerOf(b, kThrottledPoints);
  }
  DatasourceInfo ds;
  ds.Routes[kAzureMonitor].URL = kARM;
  ds.Routes[kAzurePortal].URL = "https://portal.azure.com";
  const auto arm = azure.ARMClient();
  const auto batch = azure.BatchClient();
  AzureMonitorDatasource executor(sdk::log::Logger(std::make_shared<DiscardSink>(), sdk::log::Level::kInfo));

  // One query; false when its answer is not one frame per resource without errors.
  auto run = [&](bool throttled) {
    azure.throttled = throttled;
    auto resp = executor.executeBatchTimeSeriesQuery(Context::Background(), {q}, ds, arm, batch,
                                                     "https://metrics.monitor.azure.com");
    const auto& a = resp.Responses["A"];
    return !a.Error && a.Frames.size() == static_cast<size_t>(kThrottledResources);
  };
  if (!run(false) || !run(true)) {  // also fills the resource manager's answers
    state.SkipWithError("the query did not answer one frame per resource");
    return;
  }

  double unthrottled_s = 0, throttled_s = 0;
  for (auto _ : state) {
    const double t0 = processCPUSeconds();
    const bool plain = run(false);
    const double t1 = processCPUSeconds();
    const bool fallback = run(true);
    const double t2 = processCPUSeconds();
    if (!plain || !fallback) {
      state.SkipWithError("the query did not answer one frame per resource");
      return;
    }
    unthrottled_s += t1 - t0;
    throttled_s += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["unthrottled_cpu_ms"] = unthrottled_s / n * 1e3;
  state.counters["throttled_cpu_ms"] = throttled_s / n * 1e3;
  state.counters["ratio"] = throttled_s / unthrottled_s;
}
BENCHMARK(BM_MetricsBatchQueryThrottled)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace kv::azmon::metrics

BENCHMARK_MAIN();
