#pragma once
// The answer of one logs query, from its decoded response: the frame of the
// primary table, the notice of a partial failure, the shape the result format
// asks for and the links to the Azure Portal.
#include <functional>
#include <memory>
#include <string>

#include "azuremonitor/loganalytics/response.h"
#include "azuremonitor/types/datasource_info.h"
#include "azuremonitor/types/log_analytics_query.h"
#include "sdk/backend/query_data.h"
#include "sdk/data/frame.h"
#include "sdk/log/logger.h"

namespace kv::azmon::loganalytics {

// Cells of a wide time series frame, beyond which the long table is kept.
inline constexpr int64_t kWideFrameCellLimit = 25000000;

// Adds the links of trace queries ("Azure Traces", "spanseek") to their
// frame; trace queries get these instead of the portal link.
using TraceLinksFunc = std::function<Status(sdk::data::Frame& frame, const types::AzureLogAnalyticsQuery& query,
                                            const DatasourceInfo& dsInfo)>;

struct LogsAnswerOptions {
  // The host's "azureMonitorDisableLogLimit" toggle.
  bool LogLimitDisabled = false;
  // Required for trace queries.
  TraceLinksFunc TraceLinks;
};

// How answerLogsQuery converts the primary table, for reading the answer.
FramePlan logsFramePlan(const types::AzureLogAnalyticsQuery& query, const LogsAnswerOptions& options);

// Converts `table`, the primary table of `response`, into the query's answer.
// Conversion and link failures are returned; a partial failure and a failed
// conversion to a wide time series become notices on the frame.
Result<sdk::backend::DataResponse> answerLogsQuery(const AzureLogAnalyticsResponse& response,
                                                  const AzureResponseTable& table,
                                                  const types::AzureLogAnalyticsQuery& query,
                                                  const DatasourceInfo& dsInfo, const LogsAnswerOptions& options,
                                                  const sdk::log::Logger& logger);

// The notice of a partial failure: the messages of the error, its details and
// their inner errors joined with spaces; an error when an inner error's
// severity is "Error", else a warning.
sdk::data::Notice partialFailureNotice(const AzureLogAnalyticsAPIError& error);

}  // namespace kv::azmon::loganalytics
