#include "azuremonitor/metrics/portal_link.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/url_values.h"

namespace kv::azmon::metrics {

namespace {

// {"absolute":{"startTime":...,"endTime":...}}, written as it stands: the
// times hold nothing that JSON escapes.
std::string timeContextJSON(const sdk::backend::TimeRange& range) {
  std::string out;
  out.reserve(96);
  out.append(R"({"absolute":{"startTime":")");
  base::AppendRFC3339UTC(out, range.From, -1);
  out.append(R"(","endTime":")");
  base::AppendRFC3339UTC(out, range.To, -1);
  out.append(R"("}})");
  return out;
}

// {"v2charts":[{"filterCollection":...,"grouping":...,"metrics":[...]}]}
std::string chartDefinitionJSON(const types::AzureMonitorQuery& query, std::string_view resource_id,
                                std::string_view resource_name) {
  const std::string_view metric_name = query.Params.Get("metricnames");
  const std::string_view metric_namespace = query.Params.Get("metricnamespace");
  const auto& dims = query.Dimensions;

  // Room for the chart's fixed text and its names, so that it is not regrown.
  base::JsonWriter w(384 + 2 * metric_name.size() + metric_namespace.size() + resource_id.size() +
                     resource_name.size());
  w.BeginObject().Key("v2charts").BeginArray().BeginObject();

  bool any_filter = false;
  for (const auto& d : dims) any_filter = any_filter || (d.Dimension && !d.Filters.empty());
  if (any_filter) {
    w.Key("filterCollection").BeginObject().Key("filters").BeginArray();
    for (const auto& d : dims) {
      if (!d.Dimension || d.Filters.empty()) continue;
      w.BeginObject().Key("key").String(*d.Dimension);
      w.Key("operator").Int(portalOperatorCode(d.Operator.value_or("")));
      w.Key("values").BeginArray();
      for (const auto& v : d.Filters) w.String(v);
      w.EndArray().EndObject();
    }
    w.EndArray().EndObject();
  }
  // The first dimension is the split of the chart.
  if (!dims.empty()) {
    w.Key("grouping").BeginObject().Key("dimension");
    if (dims.front().Dimension) {
      w.String(*dims.front().Dimension);
    } else {
      w.Null();
    }
    w.Key("sort").Int(2).Key("top").Int(10).EndObject();
  }

  w.Key("metrics").BeginArray().BeginObject();
  w.Key("resourceMetadata").BeginObject().Key("id").String(resource_id).EndObject();
  w.Key("name").String(metric_name);
  w.Key("aggregationType").Int(portalAggregationCode(query.Params.Get("aggregation")));
  w.Key("namespace").String(metric_namespace);
  w.Key("metricVisualization").BeginObject();
  w.Key("displayName").String(metric_name).Key("resourceDisplayName").String(resource_name);
  w.EndObject();
  w.EndObject().EndArray();

  w.EndObject().EndArray().EndObject();
  return w.Take();
}

}  // namespace

int portalAggregationCode(std::string_view aggregation) {
  static constexpr std::array<std::pair<std::string_view, int>, 6> kCodes = {{
      {"None", 0}, {"Total", 1}, {"Minimum", 2}, {"Maximum", 3}, {"Average", 4}, {"Count", 7},
  }};
  for (const auto& [name, code] : kCodes) {
    if (name == aggregation) return code;
  }
  return 4;
}

int portalOperatorCode(std::string_view op) {
  if (op == "ne") return 1;
  if (op == "sw") return 3;
  return 0;
}

std::string getQueryUrl(const types::AzureMonitorQuery& query, std::string_view portal_url,
                        std::string_view resource_id, std::string_view resource_name) {
  static constexpr std::string_view kBlade =
      "/#blade/Microsoft_Azure_MonitoringMetrics/Metrics.ReactView/Referer/MetricsExplorer/TimeContext/";
  const std::string time_context = timeContextJSON(query.TimeRange);
  const std::string chart = chartDefinitionJSON(query, resource_id, resource_name);
  std::string link;
  link.reserve(portal_url.size() + kBlade.size() + 3 * (time_context.size() + chart.size()) + 17);
  link.append(portal_url).append(kBlade);
  base::AppendQueryEscaped(link, time_context);
  link.append("/ChartDefinition/");
  // The portal reads a blank in the chart definition only as %20.
  base::AppendPercentEscaped(link, chart);
  return link;
}

}  // namespace kv::azmon::metrics
