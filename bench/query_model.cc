// Decoding of the query model of the load bench's small metrics query (one
// virtual machine's metric, 537 bytes) by each of its decoders, beside a
// bare simdjson On-Demand walk that reads every member of the same text.
//
// BM_QueryModelDecode is what a query pays (the one pass); the others are the
// decoders it leaves texts to. Under callgrind, the instructions of one call
// are the figure to compare (timings here are noisy):
//   valgrind --tool=callgrind --toggle-collect='*DecodeAzureMonitorQuery*'
//       build/bench_query_model --benchmark_filter=BM_QueryModelDecode$
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <optional>
#include <string>

#include "azuremonitor/dataquery/azure_monitor_query.h"

namespace kv::azmon::dataquery {
namespace {

// The load bench's query, as nlohmann writes it (keys ascending).
constexpr std::string_view kQuery =
    R"({"azureMonitor":{"aggregation":"Average","dimensionFilters":[{"dimension":"host","filters":["*"],)"
    R"("operator":"eq"}],"metricName":"Percentage CPU","metricNamespace":"Microsoft.Compute/virtualMachines",)"
    R"("region":"westeurope","resources":[{"metricNamespace":"Microsoft.Compute/virtualMachines",)"
    R"("region":"westeurope","resourceGroup":"rg-bench","resourceName":"vm-bench-01",)"
    R"("subscription":"9f8e7d6c-5b4a-4321-9876-0123456789ab"}],"timeGrain":"PT1M"},"queryType":"Azure Monitor",)"
    R"("refId":"A","subscription":"9f8e7d6c-5b4a-4321-9876-0123456789ab"})";

bool decodes(const Result<AzureMonitorQuery>& q) {
  return q && q->AzureMonitor && q->AzureMonitor->Resources.size() == 1;
}
bool decodes(const std::optional<Result<AzureMonitorQuery>>& q) { return q && decodes(*q); }

// One decoder's cost per call, freeing the previous result included.
template <auto Decode>
void decodeBench(benchmark::State& state) {
  for (auto _ : state) {
    auto q = Decode(kQuery);
    benchmark::DoNotOptimize(q);
  }
  if (!decodes(Decode(kQuery))) state.SkipWithError("the query does not decode");
}

void BM_QueryModelDecode(benchmark::State& state) { decodeBench<DecodeAzureMonitorQuery>(state); }
void BM_QueryModelDecodeDirect(benchmark::State& state) { decodeBench<DecodeAzureMonitorQueryDirect>(state); }
void BM_QueryModelDecodeGeneral(benchmark::State& state) { decodeBench<DecodeAzureMonitorQueryGenerally>(state); }
BENCHMARK(BM_QueryModelDecode);
BENCHMARK(BM_QueryModelDecodeDirect);
BENCHMARK(BM_QueryModelDecodeGeneral);

namespace od = simdjson::ondemand;

// Every member's key and every text read, nothing kept: the least a reader
// of this text does.
size_t walk(od::value v) {
  size_t bytes = 0;
  switch (v.type().value_unsafe()) {
    case od::json_type::object:
      for (auto field : v.get_object()) {
        bytes += field.unescaped_key().value_unsafe().size();
        bytes += walk(field.value());
      }
      break;
    case od::json_type::array:
      for (auto item : v.get_array()) bytes += walk(item.value_unsafe());
      break;
    case od::json_type::string: bytes += v.get_string().value_unsafe().size(); break;
    default: v.raw_json_token(); break;
  }
  return bytes;
}

void BM_QueryModelWalk(benchmark::State& state) {
  od::parser parser;
  const simdjson::padded_string text(kQuery);
  for (auto _ : state) {
    od::document doc = parser.iterate(text).value_unsafe();
    size_t bytes = 0;
    for (auto field : doc.get_object()) {
      bytes += field.unescaped_key().value_unsafe().size();
      bytes += walk(field.value());
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_QueryModelWalk);

}  // namespace
}  // namespace kv::azmon::dataquery

BENCHMARK_MAIN();
