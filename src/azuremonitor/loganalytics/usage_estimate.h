#pragma once
// The cost estimate of the logs editor: how many gigabytes a query on a
// reduced-tier table would scan, asked of the workspace's own "Usage" table.
#include <string>
#include <string_view>

#include "azuremonitor/loganalytics/response.h"
#include "azuremonitor/types/log_analytics_query.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/backend/records.h"
#include "sdk/httpadapter/http_handler.h"
#include "sdk/httpclient/http.h"

namespace kv::azmon::loganalytics {

class AzureLogAnalyticsDatasource;

// The editor's request body; every member is text.
struct LogsUsagePayload {
  std::string Table;
  std::string Resource;  // workspace ID or resource path
  std::string QueryType;
  std::string From;  // decimal milliseconds since 1970
  std::string To;
  std::string LogTier;  // "Basic", "Auxiliary" or none
};

Result<LogsUsagePayload> decodeUsagePayload(std::string_view body);

// Where the scan starts: a Basic (or untiered) table keeps at most its last
// 192 hours of data, so a longer range is cut to them; Auxiliary keeps all.
sdk::backend::Time usageScanStart(sdk::backend::Time from, sdk::backend::Time to, std::string_view logTier);

// The KQL summing the billable gigabytes of `table`.
std::string usageKQL(std::string_view table);

// The logs query of the estimate: the KQL above on the payload's resource,
// scoped by "TimeGenerated" to [usageScanStart, to].
Result<types::AzureLogAnalyticsQuery> buildUsageQuery(const LogsUsagePayload& payload);

// The first cell of the primary table in fixed notation with six decimals
// ("0.123000").
Result<std::string> usageAnswerText(const AzureLogAnalyticsResponse& response);

// The whole route: decodes `req`'s body, sends the query with `client` to the
// service `req` points at and writes the estimate. A failure is answered to
// the editor as a JSON error and returned.
Status serveUsageEstimate(const Context& ctx, sdk::httpadapter::ResponseWriter& rw, const sdk::httpclient::Request& req,
                          const sdk::httpclient::ClientPtr& client, const AzureLogAnalyticsDatasource& executor);

}  // namespace kv::azmon::loganalytics
