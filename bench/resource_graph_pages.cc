// Joining the pages of a Resource Graph answer into one frame.
//
// BM_ResourceGraphPages/N: N pages of 1,000 rows each (Azure's page size;
// id, name, location texts and a long), every page read as it arrives and its
// rows joined to the first page's table, then the whole table converted into
// one frame. Reports "time_per_row"; the goal is that it stays flat from 10 to
// 1,000 pages (the most the row limit of 1,000,000 asks for), so that the
// join never copies what earlier pages brought.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "azuremonitor/loganalytics/response_table.h"
#include "azuremonitor/resourcegraph/response.h"

namespace kv::azmon::resourcegraph {
namespace {

constexpr int kPageRows = 1000;

std::string page(int index, bool last) {
  std::string body = R"({"totalRecords":1000000,"count":1000,"data":{"columns":[{"name":"id","type":"string"},)"
                     R"({"name":"name","type":"string"},{"name":"location","type":"string"},)"
                     R"({"name":"cores","type":"long"}],"rows":[)";
  for (int i = 0; i < kPageRows; ++i) {
    const std::string n = std::to_string(index * kPageRows + i);
    if (i) body += ',';
    body += R"(["/subscriptions/9f8e7d6c/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/vm-)" + n +
            R"(","vm-)" + n + R"(","westeurope",)" + std::to_string(i % 64) + "]";
  }
  body += "]}";
  if (!last) body += R"(,"$skipToken":"token-)" + std::to_string(index + 1) + "\"";
  return body + R"(,"resultTruncated":"false"})";
}

void BM_ResourceGraphPages(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  std::vector<std::string> bodies;
  bodies.reserve(pages);
  for (int p = 0; p < pages; ++p) bodies.push_back(page(p, p + 1 == pages));

  size_t rows = 0;
  for (auto _ : state) {
    loganalytics::AzureResponseTable table;
    for (int p = 0; p < pages; ++p) {
      sdk::httpclient::Response resp;
      resp.status = 200;
      state.PauseTiming();
      resp.body = bodies[p];  // as the HTTP layer hands a page over
      state.ResumeTiming();
      auto read = unmarshalResponse(std::move(resp));
      if (!read) {
        state.SkipWithError(read.error().Message().c_str());
        return;
      }
      if (p == 0) {
        table = std::move(read->Data);
      } else {
        table.Rows.Append(std::move(read->Data.Rows));
      }
    }
    auto frame = loganalytics::ResponseTableToFrame(table, "A", "", "Azure Resource Graph", "table", false);
    if (!frame || !*frame) {
      state.SkipWithError("conversion failed");
      return;
    }
    rows = (*frame)->Rows();
    benchmark::DoNotOptimize(frame->get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows) * state.iterations());
  // Seconds per row, printed with its SI prefix ("150n").
  state.counters["time_per_row"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResourceGraphPages)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv::azmon::resourcegraph

BENCHMARK_MAIN();
