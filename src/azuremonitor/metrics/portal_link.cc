#include "azuremonitor/metrics/portal_link.h"

#include <array>
#include <charconv>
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

void appendInt(std::string& out, int value) {
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// {"v2charts":[{"filterCollection":...,"grouping":...,"metrics":[...]}]},
// written as a JSON writer writes it: the names and punctuation are fixed
// text, and only the values go through the string escaper.
std::string chartDefinitionJSON(const types::AzureMonitorQuery& query, std::string_view resource_id,
                                std::string_view resource_name) {
  const std::string_view metric_name = query.Params.Get("metricnames");
  const std::string_view metric_namespace = query.Params.Get("metricnamespace");
  const auto& dims = query.Dimensions;

  // Room for the chart's fixed text and its names, so that it is not regrown.
  std::string out;
  out.reserve(384 + 2 * metric_name.size() + metric_namespace.size() + resource_id.size() + resource_name.size());
  out.append(R"({"v2charts":[{)");

  bool any_filter = false;
  for (const auto& d : dims) any_filter = any_filter || (d.Dimension && !d.Filters.empty());
  if (any_filter) {
    out.append(R"("filterCollection":{"filters":[)");
    bool first = true;
    for (const auto& d : dims) {
      if (!d.Dimension || d.Filters.empty()) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(R"({"key":)");
      base::AppendJSONString(out, *d.Dimension);
      out.append(R"(,"operator":)");
      appendInt(out, portalOperatorCode(d.Operator.value_or("")));
      out.append(R"(,"values":[)");
      for (size_t i = 0; i < d.Filters.size(); ++i) {
        if (i > 0) out.push_back(',');
        base::AppendJSONString(out, d.Filters[i]);
      }
      out.append("]}");
    }
    out.append("]},");
  }
  // The first dimension is the split of the chart.
  if (!dims.empty()) {
    out.append(R"("grouping":{"dimension":)");
    if (dims.front().Dimension) {
      base::AppendJSONString(out, *dims.front().Dimension);
    } else {
      out.append("null");
    }
    out.append(R"(,"sort":2,"top":10},)");
  }

  out.append(R"("metrics":[{"resourceMetadata":{"id":)");
  base::AppendJSONString(out, resource_id);
  out.append(R"(},"name":)");
  base::AppendJSONString(out, metric_name);
  out.append(R"(,"aggregationType":)");
  appendInt(out, portalAggregationCode(query.Params.Get("aggregation")));
  out.append(R"(,"namespace":)");
  base::AppendJSONString(out, metric_namespace);
  out.append(R"(,"metricVisualization":{"displayName":)");
  base::AppendJSONString(out, metric_name);
  out.append(R"(,"resourceDisplayName":)");
  base::AppendJSONString(out, resource_name);
  out.append("}}]}]}");
  return out;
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
