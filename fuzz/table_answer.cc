// The table answers: a Log Analytics answer (its "PrimaryResult" table) and
// a Resource Graph answer (the table under "data"). Decoding fails cleanly
// or gives tables; converting a table into a frame in every result format
// fails cleanly or gives a frame that encodes in both wire forms.
#include <string>
#include <string_view>

#include "azuremonitor/loganalytics/response.h"
#include "azuremonitor/loganalytics/response_table.h"
#include "fuzz_support.h"

using namespace kv;
namespace la = azmon::loganalytics;

namespace {

void convert(const la::AzureResponseTable& table) {
  struct Format {
    const char* query_type;
    const char* result_format;
  };
  for (const Format f : {Format{"Azure Log Analytics", "table"}, Format{"Azure Log Analytics", "logs"},
                         Format{"Azure Log Analytics", "time_series"}, Format{"Azure Traces", "trace"},
                         Format{"Azure Resource Graph", "table"}}) {
    auto frame = la::ResponseTableToFrame(table, "A", "query", f.query_type, f.result_format, false);
    if (!frame || !*frame) continue;
    fuzz::CheckEncodes(**frame, "a table frame");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::Text(data, size));
  if (auto logs = la::DecodeLogAnalyticsResponse(body)) {
    if (auto primary = la::GetPrimaryResultTable(*logs)) convert(**primary);
  }
  if (auto graph = la::DecodeResponseTableMember(body, "data", "Resource Graph")) convert(*graph);
  return 0;
}
