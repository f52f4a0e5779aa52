#pragma once
// The answer of the resource-manager metrics API and its frames. The body is
// decoded in one forward pass: the data points of the first metric go
// straight into the frame columns, and only the member of the query's
// aggregation is read.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "azuremonitor/metrics/metric_frame.h"
#include "azuremonitor/types/azure_monitor_query.h"
#include "azuremonitor/types/metrics_response.h"
#include "base/error.h"
#include "sdk/data/frame.h"

namespace kv::azmon::metrics {

struct MetricsAnswer {
  // Everything but the series: "value" holds the first metric (its name,
  // unit, id and type) without "timeseries", or nothing.
  types::AzureMonitorResponse Response;
  // The series of the first metric, in order.
  std::vector<SeriesColumns> Series;
};

// Decodes a metrics answer. `member` names the data-point member to read
// (see aggregationMember). Keys match without regard to letter case; unknown
// members are skipped; a body that is not JSON or has a member of the wrong
// kind fails with "failed to decode the metrics response: <where>: <why>".
// The body is padded in place for the parser.
Result<MetricsAnswer> decodeMetricsResponse(std::string body, std::string_view member);

// One frame per series of the first metric, in order; an answer without
// metrics gives no frames.
Result<std::vector<std::shared_ptr<sdk::data::Frame>>> parseResponse(MetricsAnswer answer,
                                                                     const types::AzureMonitorQuery& query,
                                                                     std::string_view portal_url,
                                                                     std::string_view subscription_name);

}  // namespace kv::azmon::metrics
