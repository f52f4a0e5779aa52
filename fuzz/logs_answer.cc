// A Log Analytics answer turned into the query's response: the primary
// table in the result format the query asks for (a long table converted to
// a wide time series, or kept with a notice when it cannot be), the notice
// of a partial failure, the portal link; and the usage estimate of the
// logs editor read from the same answer. Everything fails cleanly or gives
// frames that encode in both wire forms. Read with the plan of its
// conversion (the rows converted on the way, as the executor reads it), the
// answer is the same.
//
// Input: the answer body. Its size picks the result format and whether the
// host lifts the row limit.
#include <array>
#include <charconv>

#include "azuremonitor/loganalytics/logs_answer.h"
#include "azuremonitor/loganalytics/usage_estimate.h"
#include "fuzz_support.h"
#include "sdk/data/arrow_writer.h"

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

// The answer's frames as Arrow files, or the fault's text.
std::string answered(const Result<la::AzureLogAnalyticsResponse>& response,
                     const azmon::types::AzureLogAnalyticsQuery& q, const la::LogsAnswerOptions& options) {
  if (!response) return "decode: " + response.error().Message();
  auto table = la::GetPrimaryResultTable(*response);
  if (!table) return "primary: " + table.error().Message();
  auto answer = la::answerLogsQuery(*response, **table, q, datasource(), options, fuzz::CheckingLogger());
  if (!answer) return "answer: " + answer.error().Message();
  std::string out;
  for (const auto& f : answer->Frames) {
    auto arrow = sdk::data::MarshalArrow(*f);
    out += arrow ? *arrow : "arrow: " + arrow.error().Message();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 5> kFormats = {"time_series", "table", "logs", "trace", ""};
  const std::string body(fuzz::Text(data, size));
  auto response = la::DecodeLogAnalyticsResponse(body);
  const auto q = query(kFormats[size % kFormats.size()]);
  la::LogsAnswerOptions options;
  options.LogLimitDisabled = (size / kFormats.size()) % 2 == 1;
  options.TraceLinks = [](sdk::data::Frame&, const azmon::types::AzureLogAnalyticsQuery&,
                          const azmon::DatasourceInfo&) -> Status { return {}; };
  // Read as the executor reads it, converting the rows on the way, the
  // answer is the same.
  const la::FramePlan plan = la::logsFramePlan(q, options);
  fuzz::Check(answered(la::DecodeLogAnalyticsResponse(body, &plan), q, options) == answered(response, q, options),
              "the rows converted as read give another answer", body.substr(0, 200));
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
  auto answer = la::answerLogsQuery(*response, **table, q, datasource(), options, fuzz::CheckingLogger());
  if (!answer) return 0;
  for (const auto& f : answer->Frames) {
    fuzz::Check(f && (f->RefID.empty() || f->RefID == "A"), "a logs frame of another query", f ? f->RefID : "");
  }
  fuzz::CheckAllEncode(answer->Frames, "a logs frame");
  return 0;
}
