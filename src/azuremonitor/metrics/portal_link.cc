#include "azuremonitor/metrics/portal_link.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "azuremonitor/types/byte_set.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/url_values.h"

namespace kv::azmon::metrics {

namespace {

// A link is the chart's JSON percent-escaped: its fixed names and
// punctuation are escaped once, here, and each query escapes only its values.
struct LinkTexts {
  static std::string percent(std::string_view s) {
    std::string out;
    base::AppendPercentEscaped(out, s);
    return out;
  }
  static std::string query(std::string_view s) {
    std::string out;
    base::AppendQueryEscaped(out, s);
    return out;
  }

  // The time context: {"absolute":{"startTime":"...","endTime":"..."}}.
  const std::string time_open = query(R"({"absolute":{"startTime":")");
  const std::string time_middle = query(R"(","endTime":")");
  const std::string time_close = query(R"("}})");
  // The chart: {"v2charts":[{"filterCollection":...,"grouping":...,"metrics":[...]}]}.
  // Every text value is quoted: the quotes around it belong to the fixed
  // texts beside it.
  const std::string chart_open = percent(R"({"v2charts":[{)");
  const std::string filters_open = percent(R"("filterCollection":{"filters":[)");
  const std::string comma = percent(",");
  const std::string filter_key = percent(R"({"key":")");
  const std::string filter_operator = percent(R"(","operator":)");
  const std::string filter_values = percent(R"(,"values":[")");
  const std::string between_values = percent(R"(",")");
  const std::string filter_close = percent(R"("]})");
  const std::string filters_close = percent("]},");
  const std::string grouping_open = percent(R"("grouping":{"dimension":)");
  const std::string quote = percent("\"");
  const std::string null_value = percent("null");
  const std::string grouping_close = percent(R"(,"sort":2,"top":10},)");
  const std::string metrics_open = percent(R"("metrics":[{"resourceMetadata":{"id":")");
  const std::string metric_name = percent(R"("},"name":")");
  const std::string aggregation_type = percent(R"(","aggregationType":)");
  const std::string metric_namespace = percent(R"(,"namespace":")");
  const std::string display_name = percent(R"(","metricVisualization":{"displayName":")");
  const std::string resource_display_name = percent(R"(","resourceDisplayName":")");
  const std::string chart_close = percent(R"("}}]}]})");

  static const LinkTexts& Get() {
    static const LinkTexts texts;
    return texts;
  }
};

// The bytes the JSON writer keeps as they are: printable ASCII but the
// quote, the backslash and "<", ">", "&", which it writes as escapes.
constexpr types::ByteSet kPlainForJSON = types::ByteSet::RangeExcept(0x20, 0x7e, "\"\\<>&");

// Appends `s` as the JSON writer writes it between its quotes,
// percent-escaped.
void appendJSONText(std::string& out, std::string_view s) {
  if (kPlainForJSON.AllOf(s)) {
    base::AppendPercentEscaped(out, s);
    return;
  }
  std::string json;
  base::AppendJSONString(json, s);
  base::AppendPercentEscaped(out, std::string_view(json).substr(1, json.size() - 2));
}

// Appends the time as the JSON writer writes it, query-escaped.
void appendTime(std::string& out, base::SysTime t) {
  const size_t at = out.size();
  base::AppendRFC3339UTC(out, t, -1);
  // Its ":" become "%3A": escaped from a copy of its few bytes.
  char text[64];
  const size_t size = std::min(out.size() - at, sizeof text);
  std::memcpy(text, out.data() + at, size);
  out.resize(at);
  base::AppendQueryEscaped(out, std::string_view(text, size));
}

void appendInt(std::string& out, int value) {
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The chart definition, written as a JSON writer writes it and
// percent-escaped: the portal reads a blank in it only as %20.
void appendChart(std::string& out, const types::AzureMonitorQuery& query, std::string_view metric_name,
                 std::string_view resource_id, std::string_view resource_name, const LinkTexts& t) {
  const std::string_view metric_namespace = query.Params.Get("metricnamespace");
  const auto& dims = query.Dimensions;
  out.append(t.chart_open);

  bool any_filter = false;
  for (const auto& d : dims) any_filter = any_filter || (d.Dimension && !d.Filters.empty());
  if (any_filter) {
    out.append(t.filters_open);
    bool first = true;
    for (const auto& d : dims) {
      if (!d.Dimension || d.Filters.empty()) continue;
      if (!first) out.append(t.comma);
      first = false;
      out.append(t.filter_key);
      appendJSONText(out, *d.Dimension);
      out.append(t.filter_operator);
      appendInt(out, portalOperatorCode(d.Operator.value_or("")));
      out.append(t.filter_values);
      for (size_t i = 0; i < d.Filters.size(); ++i) {
        if (i > 0) out.append(t.between_values);
        appendJSONText(out, d.Filters[i]);
      }
      out.append(t.filter_close);
    }
    out.append(t.filters_close);
  }
  // The first dimension is the split of the chart.
  if (!dims.empty()) {
    out.append(t.grouping_open);
    if (dims.front().Dimension) {
      out.append(t.quote);
      appendJSONText(out, *dims.front().Dimension);
      out.append(t.quote);
    } else {
      out.append(t.null_value);
    }
    out.append(t.grouping_close);
  }

  out.append(t.metrics_open);
  appendJSONText(out, resource_id);
  out.append(t.metric_name);
  appendJSONText(out, metric_name);
  out.append(t.aggregation_type);
  appendInt(out, portalAggregationCode(query.Params.Get("aggregation")));
  out.append(t.metric_namespace);
  appendJSONText(out, metric_namespace);
  out.append(t.display_name);
  appendJSONText(out, metric_name);
  out.append(t.resource_display_name);
  appendJSONText(out, resource_name);
  out.append(t.chart_close);
}

}  // namespace

int portalAggregationCode(std::string_view aggregation) {
  static constexpr std::array<std::pair<std::string_view, int>, 6> kCodes = {{
      {"None", 0}, {"Total", 1}, {"Minimum", 2}, {"Maximum", 3}, {"Average", 4}, {"Count", 7},
  }};
  // The comparison is exact, so "total" in lower case is not found and gives 4, not 1.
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
  const LinkTexts& t = LinkTexts::Get();
  const std::string_view metric_name = query.Params.Get("metricnames");
  std::string link;
  // Room for the fixed text and the common values (escaped at most three
  // bytes for one), so that the link is not regrown.
  link.reserve(portal_url.size() + kBlade.size() + 720 +
               3 * (2 * metric_name.size() + resource_id.size() + resource_name.size() + 40));
  link.append(portal_url).append(kBlade);
  link.append(t.time_open);
  appendTime(link, query.TimeRange.From);
  link.append(t.time_middle);
  appendTime(link, query.TimeRange.To);
  link.append(t.time_close);
  link.append("/ChartDefinition/");
  appendChart(link, query, metric_name, resource_id, resource_name, t);
  return link;
}

}  // namespace kv::azmon::metrics
