#pragma once
// The Azure Portal deep link that opens a logs query in the portal's query
// editor, over the query's resources and time range.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/data/frame.h"
#include "sdk/backend/records.h"

namespace kv::azmon::loganalytics {

// The query compressed with gzip and written in standard Base64 with padding.
Result<std::string> encodeQuery(std::string_view query);

// <portal>/#blade/Microsoft_OperationsManagementSuite_Workspace/AnalyticsBlade/
// initiator/AnalyticsShareLinkToQuery/isQueryEditorVisible/true/scope/<resources>
// /query/<encoded query>/isQueryBase64Compressed/true/timespan/<start>/<end>;
// the resources ({"resources":[{"resourceId":...}]}) and the timespan are
// escaped as query components, the encoded query as a path segment.
Result<std::string> getQueryUrl(std::string_view query, const std::vector<std::string>& resources,
                                std::string_view azurePortalUrl, const sdk::backend::TimeRange& timeRange);

// Gives every field of `frame` one more data link, "View query in Azure
// Portal", that opens `url` in a new tab.
void AddPortalDataLink(sdk::data::Frame& frame, const std::string& url);

}  // namespace kv::azmon::loganalytics
