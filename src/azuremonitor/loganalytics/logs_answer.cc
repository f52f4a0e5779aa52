/*
 * Turns one decoded table into a frame and dresses it for the query's result format. The frame is
 * converted first, then given the notice of a partial failure, then its metadata, then its final
 * shape, and last its links. That order matters because the time series step may replace the frame
 * object, and links go on the one that is returned. Conversion and link failures end the query,
 * while a failed reshaping only leaves a notice on the long table.
 */
#include "azuremonitor/loganalytics/logs_answer.h"

#include "azuremonitor/dataquery/service_queries.h"
#include "azuremonitor/loganalytics/log_analytics_meta.h"
#include "azuremonitor/loganalytics/portal_link.h"
#include "azuremonitor/route_names.h"
#include "sdk/data/long_to_wide.h"

namespace kv::azmon::loganalytics {

namespace data = sdk::data;

namespace {

bool isTraceQueryType(std::string_view type) {
  return type == dataquery::kQueryTypeAzureTraces || type == dataquery::kQueryTypeTraceExemplar;
}

// Without a portal route the URL is empty, which is not treated as an error here.
std::string portalURL(const DatasourceInfo& dsInfo) {
  auto it = dsInfo.Routes.find(kAzurePortal);
  return it == dsInfo.Routes.end() ? std::string() : it->second.URL;
}

// Time series results come back wide when they are long; a failure keeps the
// long table and says why in a notice.
void toWideTimeSeries(std::shared_ptr<data::Frame>& frame, const sdk::log::Logger& logger) {
  // Frames that are already wide, or are no time series at all, pass through unchanged.
  if (frame->TimeSeriesSchema().Type != data::TimeSeriesType::kLong) return;
  auto wide = data::LongToWideWithLimit(*frame, std::nullopt, kWideFrameCellLimit);
  if (wide) {
    // `frame` is a reference to the caller's pointer, so from here on the caller works with the
    // wide frame.
    frame = std::move(*wide);
    return;
  }
  // Only the cell limit is logged, with the sizes that led to it; the notice below is added for
  // every kind of failure.
  if (IsKind(wide.error(), data::kWideCellLimitKind)) {
    logger.Warn("time series result exceeds the wide frame cell limit, returning the long table",
                {"rows", frame->Rows(), "fields", frame->Fields.size(), "err", wide.error()});
  }
  frame->AppendNotices(data::Notice{.Severity = data::NoticeSeverity::kWarning,
                                    .Text = "could not convert frame to time series, returning raw table: " +
                                            wide.error().Message()});
}

}  // namespace

data::Notice partialFailureNotice(const AzureLogAnalyticsAPIError& error) {
  std::string text;
  auto add = [&](const std::string& message) {
    // Empty messages are left out before the separator is added, so "A", "" and "B" give "A B"
    // with a single space.
    if (message.empty()) return;
    if (!text.empty()) text += ' ';
    text += message;
  };
  bool is_error = false;
  add(error.Message);
  for (const auto& detail : error.Details) {
    add(detail.Message);
    if (detail.Innererror) {
      add(detail.Innererror->Message);
      // One such inner error is enough, and later details cannot lower the severity again.
      if (detail.Innererror->SeverityName == "Error") is_error = true;
    }
  }
  return data::Notice{.Severity = is_error ? data::NoticeSeverity::kError : data::NoticeSeverity::kWarning,
                      .Text = std::move(text)};
}

// These are the same three settings answerLogsQuery passes to ResponseTableToFrame; keep the two
// in step, or the plan describes another conversion than the one that runs.
FramePlan logsFramePlan(const types::AzureLogAnalyticsQuery& query, const LogsAnswerOptions& options) {
  return FramePlan{.queryType = query.QueryType,
                   .resultFormat = query.ResultFormat,
                   .logLimitDisabled = options.LogLimitDisabled};
}

Result<sdk::backend::DataResponse> answerLogsQuery(const AzureLogAnalyticsResponse& response,
                                                  const AzureResponseTable& table,
                                                  const types::AzureLogAnalyticsQuery& query,
                                                  const DatasourceInfo& dsInfo, const LogsAnswerOptions& options,
                                                  const sdk::log::Logger& logger) {
  auto converted = ResponseTableToFrame(table, query.RefID, query.Query, query.QueryType, query.ResultFormat,
                                        options.LogLimitDisabled);
  if (!converted) return Fail(converted.error());
  std::shared_ptr<data::Frame> frame = std::move(*converted);

  if (response.Error) {
    // The conversion may give no frame, yet the notice needs one to be shown, so an empty frame
    // carries it.
    if (!frame) frame = std::make_shared<data::Frame>();
    frame->AppendNotices(partialFailureNotice(*response.Error));
  }
  sdk::backend::DataResponse answer;
  // With neither a frame nor an error the answer holds no frames, and no link is built.
  if (!frame) return answer;

  // The format branches below write through `Meta` without testing it, so it must exist by now.
  if (!frame->Meta) frame->Meta = std::make_shared<data::FrameMeta>();
  if (!frame->Meta->Custom) frame->Meta->Custom = std::make_shared<LogAnalyticsMeta>();

  // Built before the format is looked at, so a failure here fails queries of every format.
  auto link = getQueryUrl(query.Query, query.Resources, portalURL(dsInfo), query.TimeRange);
  if (!link) return Fail(link.error());

  const std::string& format = query.ResultFormat;
  if (format == dataquery::kResultFormatTable) {
    frame->Meta->PreferredVisualization = data::kVisTypeTable;
  } else if (format == dataquery::kResultFormatTrace) {
    if (isTraceQueryType(query.QueryType)) frame->Meta->PreferredVisualization = data::kVisTypeTrace;
  } else if (format == dataquery::kResultFormatTimeSeries) {
    toWideTimeSeries(frame, logger);
  } else if (format == dataquery::kResultFormatLogs) {
    frame->Meta->PreferredVisualization = data::kVisTypeLogs;
    auto meta = std::make_shared<LogAnalyticsMeta>();
    // The column types are carried over into the new record, which then replaces the old one. If
    // the old record is of another type the cast gives null and the list stays empty.
    if (const auto* previous = dynamic_cast<const LogAnalyticsMeta*>(frame->Meta->Custom.get())) {
      meta->ColumnTypes = previous->ColumnTypes;
    }
    meta->AzurePortalLink = *link;
    frame->Meta->Custom = std::move(meta);
  }

  if (isTraceQueryType(query.QueryType)) {
    // Calling an empty std::function would throw, so the absent callback is turned into an error
    // first.
    if (!options.TraceLinks) return Fail(Error::New("trace links are not available for " + query.QueryType + " queries"));
    if (auto st = options.TraceLinks(*frame, query, dsInfo); !st) return Fail(st.error());
  } else if (format != dataquery::kResultFormatLogs) {
    AddPortalDataLink(*frame, *link);
  }

  answer.Frames.push_back(std::move(frame));
  return answer;
}

}  // namespace kv::azmon::loganalytics
