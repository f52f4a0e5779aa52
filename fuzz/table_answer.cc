// The table answers: a Log Analytics answer (its "PrimaryResult" table) and
// a Resource Graph answer (the table under "data"). Decoding fails cleanly
// or gives tables; converting a table into a frame in every result format
// fails cleanly or gives a frame that encodes in both wire forms. The fast
// row reader and the general one give the same frame or the same error, and
// so do both ways of turning a long frame wide, and the rows converted as
// the answer is read.
#include <string>
#include <string_view>

#include "azuremonitor/loganalytics/response.h"
#include "azuremonitor/loganalytics/response_table.h"
#include "fuzz_support.h"
#include "sdk/data/arrow_writer.h"
#include "sdk/data/long_to_wide.h"

using namespace kv;
namespace la = azmon::loganalytics;

namespace {

// A frame as its Arrow bytes, or the failure's text.
template <typename R>
std::string outcome(const R& frame) {
  if (!frame) return "error: " + frame.error().Message();
  if (!*frame) return "no frame";
  auto arrow = kv::sdk::data::MarshalArrow(**frame);
  return arrow ? *arrow : "arrow: " + arrow.error().Message();
}

void checkSame(const std::string& fast, const std::string& general, std::string_view what) {
  fuzz::Check(fast == general, what, fast.substr(0, 200) + "\n" + general.substr(0, 200));
}

struct Format {
  const char* query_type;
  const char* result_format;
};
constexpr Format kFormats[] = {{"Azure Log Analytics", "table"},       {"Azure Log Analytics", "logs"},
                               {"Azure Log Analytics", "time_series"}, {"Azure Traces", "trace"},
                               {"Azure Resource Graph", "table"}};

// The decoding's fault, or the primary table's frame.
std::string decoded(const Result<la::AzureLogAnalyticsResponse>& logs, const Format& f, la::RowReading reading) {
  if (!logs) return "decode: " + logs.error().Message();
  auto primary = la::GetPrimaryResultTable(*logs);
  if (!primary) return "primary: " + primary.error().Message();
  return outcome(la::ResponseTableToFrame(**primary, "A", "query", f.query_type, f.result_format, false, reading));
}

void convert(const la::AzureResponseTable& table) {
  for (const Format f : kFormats) {
    auto frame = la::ResponseTableToFrame(table, "A", "query", f.query_type, f.result_format, false);
    auto general = la::ResponseTableToFrame(table, "A", "query", f.query_type, f.result_format, false,
                                            la::RowReading::kGeneral);
    checkSame(outcome(frame), outcome(general), "the fast row reader differs from the general one");
    if (!frame || !*frame) continue;
    fuzz::CheckEncodes(**frame, "a table frame");
    if (std::string_view(f.result_format) == "time_series") {
      constexpr int64_t kCells = 1 << 20;
      checkSame(outcome(kv::sdk::data::LongToWideWithLimit(**frame, std::nullopt, kCells)),
                outcome(kv::sdk::data::LongToWideWithLimit(**frame, std::nullopt, kCells,
                                                          kv::sdk::data::WideBuilding::kGeneral)),
                "the direct wide building differs from the general one");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::Text(data, size));
  const auto logs = la::DecodeLogAnalyticsResponse(body);
  if (logs) {
    if (auto primary = la::GetPrimaryResultTable(*logs)) convert(**primary);
  }
  // Rows converted as the answer is read give what the general reader gives.
  for (const Format f : kFormats) {
    const la::FramePlan plan{.queryType = f.query_type, .resultFormat = f.result_format};
    checkSame(decoded(la::DecodeLogAnalyticsResponse(body, &plan), f, la::RowReading::kDirect),
              decoded(logs, f, la::RowReading::kGeneral), "the rows converted as read differ from the general reader");
  }
  if (auto graph = la::DecodeResponseTableMember(body, "data", "Resource Graph")) convert(*graph);
  return 0;
}
