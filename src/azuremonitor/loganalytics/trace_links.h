#pragma once
// The data links of trace frames: open the clicked span's trace or parent
// span in the trace view, the span in the Azure Portal, and the logs of the
// operation. The host fills the ${__data.fields.<name>} placeholders with the
// clicked row's values when a link is followed.
#include <string>
#include <string_view>

#include "azuremonitor/types/datasource_info.h"
#include "azuremonitor/types/log_analytics_query.h"
#include "base/error.h"
#include "sdk/data/frame.h"

namespace kv::azmon::loganalytics {

// The Application Insights transaction view of the clicked span under the
// portal base URL `portalURL`.
std::string traceTransactionPortalLink(std::string_view portalURL);

// Adds the links to `frame`, a result of an "Azure Traces" or "spanseek"
// query: on every field for the "table" format "Explore Trace", "Explore
// Parent Span" and "Explore Trace in Azure Portal"; on the first field for
// every format "Explore Trace Logs". The internal links name this datasource.
Status addTraceDataLinks(sdk::data::Frame& frame, const types::AzureLogAnalyticsQuery& query,
                         const DatasourceInfo& dsInfo);

}  // namespace kv::azmon::loganalytics
