#pragma once
// The KQL that shows Application Insights telemetry as spans: one union over
// the event tables that projects every row onto the span columns the trace
// views read (startTime, itemType, serviceName, duration, traceID, spanID,
// parentSpanID, operationName, serviceTags, tags, itemId, resource), and the
// query of the logs that belong to one operation.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "azuremonitor/dataquery/service_queries.h"

namespace kv::azmon::loganalytics {

// The event tables a traces query covers when the editor names none, in the
// order the editor lists them.
inline constexpr std::array<std::string_view, 7> kDefaultTraceTypes = {
    "availabilityResults", "dependencies", "customEvents", "exceptions", "pageViews", "requests", "traces"};

// Placeholders that the host replaces with the clicked row's values when a
// link is followed.
inline constexpr char kTraceIDField[] = "${__data.fields.traceID}";
inline constexpr char kParentSpanIDField[] = "${__data.fields.parentSpanID}";

// The columns of `tables` that are packed into the "tags" column: each once,
// without the role and custom columns (those have their own places), sorted.
std::vector<std::string> traceTagColumns(const std::vector<std::string>& tables);

// `value` as a KQL string literal in `quote` (' or "): a quote, a backslash
// or a line break inside it is escaped, so that no value can end the literal
// early and change the query around it.
std::string kqlStringLiteral(std::string_view value, char quote);

struct TracesQueryInput {
  // The operation (trace) to show; empty for all of them.
  std::string_view OperationID;
  // The span whose children to show; none for every span.
  std::optional<std::string_view> ParentSpanID;
  // Event tables; empty means kDefaultTraceTypes.
  const std::vector<std::string>* TraceTypes = nullptr;
  const std::vector<dataquery::AzureTracesFilter>* Filters = nullptr;
  // "table" or "trace"; the trace view has no place for "traces" rows.
  std::string_view ResultFormat;
  // The other components, queried with app('<resource>').
  const std::vector<std::string>* OtherResources = nullptr;
};

// The span query; the empty text when no event table is left.
std::string buildTracesQuery(const TracesQueryInput& input);

// The logs of operation `operationID` across the default event tables of
// this component and of `otherResources`.
std::string buildTracesLogsQuery(std::string_view operationID, const std::vector<std::string>& otherResources);

}  // namespace kv::azmon::loganalytics
