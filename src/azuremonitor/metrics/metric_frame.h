#pragma once
// One metric time series as a frame: a "Time" column and a nullable value
// column named after the metric, with the series' labels, the display unit,
// the legend and a link to the same chart in the Azure portal.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "azuremonitor/types/azure_monitor_query.h"
#include "azuremonitor/types/metrics_response.h"
#include "base/error.h"
#include "sdk/data/field_config.h"
#include "sdk/data/frame.h"
#include "sdk/data/labels.h"

namespace kv::azmon::metrics {

// The columns of one series as they are decoded: the labels of its metadata
// and one row per data point.
struct SeriesColumns {
  sdk::data::Labels Labels;
  std::shared_ptr<sdk::data::Field> Time;   // non-nullable time, named "Time"
  std::shared_ptr<sdk::data::Field> Value;  // nullable float64, named later

  SeriesColumns();
  // A copy with columns of its own, for a second frame of the same series.
  SeriesColumns Clone() const;
};

// Which member of a data point holds the value of the query's aggregation:
// "average", "total", "maximum", "minimum", or "count" for "Count" and for
// any other or no aggregation.
std::string_view aggregationMember(const types::AzureMonitorQuery& query);

// The resource of a series: its "microsoft.resourceid" label (or
// "Microsoft.ResourceId"), or, when that is no resource ID, the resource of
// the query's path. Returns (resource ID, resource name).
std::pair<std::string, std::string> seriesResource(const types::AzureMonitorQuery& query,
                                                   const sdk::data::Labels& labels);

// seriesResource for each series of one answer: the resource of the
// query's path, which series without an ID share, is worked out once.
class SeriesResources {
 public:
  explicit SeriesResources(const types::AzureMonitorQuery& query) : query_(query) {}
  // The resource ID and name, valid until the next call and while the
  // query lives. `same`, when given, is set to whether they are those the
  // last call handed out (false on the first call).
  std::pair<std::string_view, std::string_view> Of(const sdk::data::Labels& labels, bool* same = nullptr);

 private:
  enum class Last { kNone, kOwn, kLabelled };

  const types::AzureMonitorQuery& query_;
  // The resource of the query's path: its ID is a part of the path.
  std::optional<std::pair<std::string_view, std::string>> own_;
  std::pair<std::string, std::string> labelled_;  // the last resource named by a series' label
  Last last_ = Last::kNone;                       // which of the two the last call handed out
};

// The link of a series to the same chart in the Azure portal.
sdk::data::DataLink portalLink(const types::AzureMonitorQuery& query, std::string_view portal_url,
                               std::string_view resource_id, std::string_view resource_name);

// Turns decoded columns into the series' frame, with the series' portal
// link (the series of one resource share it). `response` supplies the
// namespace and metric for the legend.
Result<std::shared_ptr<sdk::data::Frame>> buildMetricFrame(const types::AzureMonitorQuery& query,
                                                           SeriesColumns series, std::string_view metric_name,
                                                           std::string_view unit, std::string_view resource_id,
                                                           std::string_view resource_name,
                                                           const types::AzureMonitorResponse& response,
                                                           std::string_view subscription_name,
                                                           sdk::data::DataLink link);

// The same from a series record (answers decoded elsewhere).
Result<std::shared_ptr<sdk::data::Frame>> buildMetricFrame(const types::AzureMonitorQuery& query,
                                                           const types::AzureMetricTimeseries& series,
                                                           sdk::data::Labels labels, std::string_view metric_name,
                                                           std::string_view unit, std::string_view resource_id,
                                                           std::string_view resource_name,
                                                           const types::AzureMonitorResponse& response,
                                                           std::string_view subscription_name,
                                                           std::string_view portal_url);

}  // namespace kv::azmon::metrics
