#pragma once
// The answers of the metrics APIs and their frames. The body is
// decoded in one forward pass: the data points of the first metric go
// straight into the frame columns, and only the member of the query's
// aggregation is read.
#include <cstdint>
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

// How the data points of a series are read. kPlainFirst reads a list in
// Azure's plain form straight from its bytes (see point_reader.h) and any
// other list through the general decoder; kGeneral reads every list through
// the general decoder, the reference that the first is held to; kByShape,
// the plugin's way, reads plainly the lists whose points carry members the
// query does not use, where that pays (see pointsCarryMore), and the others
// generally.
enum class PointReading { kByShape, kPlainFirst, kGeneral };

// Decodes a metrics answer. `member` names the data-point member to read
// (see aggregationMember). Keys match without regard to letter case; unknown
// members are skipped; a body that is not JSON or has a member of the wrong
// kind fails with "failed to decode the metrics response: <where>: <why>".
// The body is padded in place for the parser.
Result<MetricsAnswer> decodeMetricsResponse(std::string body, std::string_view member,
                                            PointReading points = PointReading::kByShape);

// One metric of a batch answer: name, unit, id and type in Metric (its
// "timeseries" left empty), the series in Series.
struct BatchMetric {
  types::AzureMetricValue Metric;
  std::string ErrorCode;  // "errorCode"; "Success" or empty when the metric has data
  std::vector<SeriesColumns> Series;
};

// The metrics of one resource in a batch answer.
struct BatchValue {
  std::string ResourceID;  // "resourceid"
  std::string StartTime;
  std::string EndTime;
  std::string Interval;
  std::string Namespace;
  std::string ResourceRegion;
  std::vector<BatchMetric> Metrics;  // "value"
};

// The answer of the regional metrics batch API: {"values": [...]}.
struct BatchAnswer {
  std::vector<BatchValue> Values;
};

// Decodes a batch answer with the same rules and steps as
// decodeMetricsResponse, keeping every metric of every resource. Failures
// read "failed to unmarshal batch response: <where>: <why>".
Result<BatchAnswer> decodeBatchResponse(std::string body, std::string_view member,
                                        PointReading points = PointReading::kByShape);

// One answer inside the resource manager's batch answer.
struct armBatchSubResponse {
  std::string name;
  int64_t httpStatusCode = 0;
  std::string content;  // the sub-response's body as raw JSON, decoded when used
};

// The resource manager's batch answer: {"responses": [...]}.
struct armBatchResponseBody {
  std::vector<armBatchSubResponse> responses;
};

// Decodes the resource manager's batch answer. Failures read "failed to
// unmarshal ARM batch response: <where>: <why>".
Result<armBatchResponseBody> decodeARMBatchResponse(std::string body);

// One frame per series of the first metric, in order; an answer without
// metrics gives no frames.
Result<std::vector<std::shared_ptr<sdk::data::Frame>>> parseResponse(MetricsAnswer answer,
                                                                     const types::AzureMonitorQuery& query,
                                                                     std::string_view portal_url,
                                                                     std::string_view subscription_name);

}  // namespace kv::azmon::metrics
