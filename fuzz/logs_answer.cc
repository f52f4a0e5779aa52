// A Log Analytics answer turned into the query's response: the primary
// table in the result format the query asks for (a long table converted to
// a wide time series, or kept with a notice when it cannot be), the notice
// of a partial failure, the portal link; and the usage estimate of the
// logs editor read from the same answer. Everything fails cleanly or gives
// frames that encode in both wire forms.
//
// Input: the answer body. Its size picks the result format and whether the
// host lifts the row limit.
#include <array>
#include <charconv>

#include "azuremonitor/loganalytics/logs_answer.h"
#include "azuremonitor/loganalytics/usage_estimate.h"
#include "fuzz_support.h"

using namespace kv;
namespace la = azmon::loganalytics;

namespace {

azmon::types::AzureLogAnalyticsQuery query(std::string_view format) {
  azmon::types::AzureLogAnalyticsQuery q;
  q.RefID = "A";
  q.ResultFormat = std::string(format);
  q.QueryType = format == "trace" ? "Azure Traces" : "Azure Log Analytics";
  q.Query = "Perf | summarize avg(CounterValue) by bin(TimeGenerated, 5m), Computer";
  q.Resources = {"/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.OperationalInsights/workspaces/ws-1"};
  q.TimeRange.From = sdk::backend::Time(std::chrono::seconds(1'704'164'400));
  q.TimeRange.To = q.TimeRange.From + std::chrono::hours(1);
  return q;
}

const azmon::DatasourceInfo& datasource() {
  static const azmon::DatasourceInfo ds = [] {
    azmon::DatasourceInfo d;
    d.Routes["Azure Portal"].URL = "https://portal.localhost";
    return d;
  }();
  return ds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 5> kFormats = {"time_series", "table", "logs", "trace", ""};
  auto response = la::DecodeLogAnalyticsResponse(std::string(fuzz::Text(data, size)));
  if (!response) return 0;

  if (response->Error) {
    const auto notice = la::partialFailureNotice(*response->Error);
    fuzz::Check(notice.Severity == sdk::data::NoticeSeverity::kError ||
                    notice.Severity == sdk::data::NoticeSeverity::kWarning,
                "a partial failure is neither an error nor a warning", notice.Text);
  }

  if (auto estimate = la::usageAnswerText(*response)) {
    double value = 0;
    const auto [end, ec] = std::from_chars(estimate->data(), estimate->data() + estimate->size(), value);
    fuzz::Check(ec == std::errc() && end == estimate->data() + estimate->size(),
                "a usage estimate is not a number", *estimate);
  }

  auto table = la::GetPrimaryResultTable(*response);
  if (!table) return 0;
  const auto q = query(kFormats[size % kFormats.size()]);
  la::LogsAnswerOptions options;
  options.LogLimitDisabled = (size / kFormats.size()) % 2 == 1;
  options.TraceLinks = [](sdk::data::Frame&, const azmon::types::AzureLogAnalyticsQuery&,
                          const azmon::DatasourceInfo&) -> Status { return {}; };
  auto answer = la::answerLogsQuery(*response, **table, q, datasource(), options, fuzz::CheckingLogger());
  if (!answer) return 0;
  for (const auto& f : answer->Frames) {
    fuzz::Check(f && (f->RefID.empty() || f->RefID == "A"), "a logs frame of another query", f ? f->RefID : "");
  }
  fuzz::CheckAllEncode(answer->Frames, "a logs frame");
  return 0;
}
