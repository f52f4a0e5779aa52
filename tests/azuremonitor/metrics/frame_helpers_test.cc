// Legend, units, resource names and portal links of metric series.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <iterator>
#include <random>

#include "azuremonitor/metrics/legend.h"
#include "azuremonitor/metrics/metric_frame.h"
#include "azuremonitor/metrics/portal_link.h"
#include "azuremonitor/metrics/resource_name.h"
#include "azuremonitor/metrics/units.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/url_values.h"

namespace kv::azmon::metrics {
namespace {

// Mixed letter case matters here: the map key is its lower-case form, and one legend case looks it
// up in upper case.
const std::string kResourceID =
    "/subscriptions/sub/resourceGroups/RG/providers/Microsoft.Compute/virtualMachines/VM1";

// The resource is stored under a lower-case key, the form buildQuery produces. The subscription
// "sub-id" differs from the "sub" inside the ID, so a legend shows which of the two was used.
types::AzureMonitorQuery queryWithResource() {
  types::AzureMonitorQuery q;
  q.Subscription = "sub-id";
  q.Resources[base::ToLower(kResourceID)] = {.ResourceGroup = "RG", .ResourceName = "VM1"};
  return q;
}

// Value and LocalizedValue differ, so the expected "Percentage CPU" proves that the legend takes
// the localized name.
types::AzureMonitorResponse response() {
  types::AzureMonitorResponse r;
  r.Namespace = "Microsoft.Compute/virtualMachines";
  r.Value.push_back({.Name = {.Value = "cpu", .LocalizedValue = "Percentage CPU"}});
  return r;
}

TEST(LegendKey, Placeholders) {
  struct Case {
    std::string alias;
    std::map<std::string, std::string> labels;
    std::string resource_id;
    std::string want;
  };
  const std::map<std::string, std::string> only_name = {{"resourceName", "VM1"}};
  // Placeholder names ignore letter case and surrounding blanks, and unknown ones stay as written.
  // The dimension placeholders use the first label in map order: "LUN" sorts before "resourceName"
  // because capitals come first, giving "lun=0" with the name in lower case. For a known resource
  // its stored name beats the label, so "vm-from-label" loses to VM1.
  const std::vector<Case> cases = {
      {"{{ ResourceGroup  }}-{{metric}}", only_name, kResourceID, "RG-Percentage CPU"},
      {"{{ nothing }} stays", only_name, kResourceID, "{{ nothing }} stays"},
      {"{{dimensionvalue}}/{{ dimensionname }}", only_name, kResourceID, "VM1/resourcename"},
      {"{{dimensionname}}={{dimensionvalue}}", {{"resourceName", "VM1"}, {"LUN", "0"}}, kResourceID, "lun=0"},
      {"{{dimensionname}}|{{dimensionvalue}}", {}, kResourceID, "|"},
      {"{{ subscriptionid }} {{Subscription}} {{namespace}}", only_name, kResourceID,
       "sub-id My subscription Microsoft.Compute/virtualMachines"},
      {"disk {{ LUN }} of {{resourcename}}", {{"lun", "3"}, {"resourceName", "vm-from-label"}},
       base::ToUpper(kResourceID), "disk 3 of VM1"},
      // Unknown resource: group and name come from labels, or the placeholder stays.
      {"{{resourcegroup}}/{{resourcename}}", only_name, "/other", "{{resourcegroup}}/VM1"},
      // The blank after "{{" is taken by the pattern's leading blanks, so the
      // shortest key runs on to the next "}}": "{{ }} {{a}}" is one placeholder.
      {"{{ }} {{a}}{{b}} {{", {{"a", "1"}, {"b", "2"}}, kResourceID, "{{ }} {{a}}2 {{"},
      {"{{}}{{a}}", {{"a", "1"}}, kResourceID, "{{}}{{a}}"},  // key "{{a}}" names nothing
      {"no placeholders", only_name, kResourceID, "no placeholders"},
  };
  for (const auto& c : cases) {
    auto q = queryWithResource();
    q.Alias = c.alias;
    // The last argument is the subscription's display name, which fills {{Subscription}};
    // {{subscriptionid}} is read from the query.
    EXPECT_EQ(formatAzureMonitorLegendKey(q, c.resource_id, response(), c.labels, "My subscription"), c.want)
        << c.alias;
  }
}

// The brackets make the empty replacement visible. A known placeholder without data vanishes,
// whereas an unknown one would have been left in the text.
TEST(LegendKey, MetricPlaceholderWithoutAMetricInTheResponseIsEmpty) {
  auto q = queryWithResource();
  q.Alias = "[{{metric}}]";
  EXPECT_EQ(formatAzureMonitorLegendKey(q, kResourceID, types::AzureMonitorResponse{}, {}, ""), "[]");
}

TEST(DisplayUnit, MapsKnownUnitsAndPassesOthers) {
  // Matching is exact in letter case: "Bytes" is mapped, but "bytes" passes through like any
  // unknown unit. "Unspecified" is different again, as it yields no unit at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Bytes", "decbytes"},     {"Count", "short"},       {"Percent", "percent"},
      {"Seconds", "s"},          {"MilliSeconds", "ms"},   {"BitsPerSecond", "bps"},
      {"BytesPerSecond", "Bps"}, {"CountPerSecond", "cps"}, {"Unspecified", std::nullopt},
      {"bytes", "bytes"},        {"NanoCores", "NanoCores"},
  };
  for (const auto& [azure, want] : cases) EXPECT_EQ(toDisplayUnit(azure), want) << azure;
}

// A series names its resource by an ID label with a "/"; without one it is
// the request path's resource. Each answer says whether it is the one the
// call before handed out, which is what decides whether the portal link is
// built again.
TEST(SeriesResources, ResourceOfEachSeriesAndWhetherItChanged) {
  types::AzureMonitorQuery q;
  q.URL = "/subscriptions/s/resourceGroups/g/providers/Microsoft.Compute/virtualMachines/vm1"
          "/providers/microsoft.insights/metrics";
  const std::string own = "/subscriptions/s/resourceGroups/g/providers/Microsoft.Compute/virtualMachines/vm1";
  const std::string a = "/subscriptions/s/resourceGroups/g/providers/P/t/a";
  const std::string b = "/subscriptions/s/resourceGroups/g/providers/P/t/b";
  struct Step {
    sdk::data::Labels labels;
    std::string id, name;
    bool same;
  };
  // The order of the steps is part of the test, since each flag refers to the step before. A label
  // value without "/" counts as no ID. When both spellings of the label are present, the
  // lower-case one wins, so the answer is b although the other still says a. Going back to the
  // query's own resource afterwards is a change too, even though it was handed out earlier.
  const std::vector<Step> steps = {
      {{{"host", "h1"}}, own, "vm1", false},
      {{{"host", "h2"}}, own, "vm1", true},
      {{{"microsoft.resourceid", "no-slash"}}, own, "vm1", true},
      {{{"microsoft.resourceid", a}}, a, "a", false},
      {{{"Microsoft.ResourceId", a}}, a, "a", true},
      {{{"microsoft.resourceid", b}, {"Microsoft.ResourceId", a}}, b, "b", false},
      {{}, own, "vm1", false},
      {{{"Microsoft.ResourceId", b}}, b, "b", false},
  };
  // One object serves all steps; a new one per step would have no previous answer to compare with.
  SeriesResources resources(q);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Preset to the opposite of what is expected, so a call that leaves the flag unwritten fails.
    bool same = !steps[i].same;
    const auto& [id, name] = resources.Of(steps[i].labels, &same);
    EXPECT_EQ(id, steps[i].id) << "step " << i;
    EXPECT_EQ(name, steps[i].name) << "step " << i;
    EXPECT_EQ(same, steps[i].same) << "step " << i;
    // seriesResource sees just the query and the labels. Agreeing with it shows that the state
    // kept between calls to Of affects the flag but not the answer.
    EXPECT_EQ(seriesResource(q, steps[i].labels), std::make_pair(std::string(id), std::string(name))) << "step " << i;
  }
}

TEST(ResourceNameFromMetricsURL, Cases) {
  // The name is whatever segment stands right before the suffix, so a subscription-level path
  // gives "s". It must have a "/" directly ahead and consist of letters, digits, "_", "-" and "."
  // throughout. In "vm%2F1" the run of such characters, read backwards, is "2F1" and stops at "%",
  // so there is no name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/subscriptions/s/resourceGroups/g/providers/Microsoft.Web/sites/my-site.v2/providers/microsoft.insights/metrics",
       "my-site.v2"},
      {"/subscriptions/s/resourceGroups/g/providers/Microsoft.Sql/servers/srv/databases/db_1/PROVIDERS/Microsoft.Insights/METRICS",
       "db_1"},
      {"/subscriptions/s/providers/microsoft.insights/metrics", "s"},
      {"/providers/microsoft.insights/metrics", ""},
      {"/subscriptions/s/resourceGroups/g/providers/Microsoft.Web/sites/a b/providers/microsoft.insights/metrics", ""},
      {"", ""},
      // The leftmost whole name before the suffix, which may run on.
      {"/a b/providers/microsoft.insights/metrics/x/providers/microsoft.insights/metrics", "x"},
      {"/g/virtualMachines/vm1/providers/microsoft.insights/metricsdefinitions", "vm1"},
      {"//providers/microsoft.insights/metrics/providers/microsoft.insights/metrics", "metrics"},
      {"vm/providers/microsoft.insights/metrics", ""},
      {"/x~y/providers/Microsoft.Insights/Metrics", ""},
      {"/r/g/vm%2F1/providers/microsoft.insights/metrics", ""},
      {"/a/providers/microsoftXinsights/metrics", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(extractResourceNameFromMetricsURL(path), want) << path;
}

// The one-pass split of generated metrics paths gives what the search for
// the suffix as written and a plain leftmost search for the name give:
// segments of the suffix in any letter case, names with and without bytes a
// name cannot hold, repeated and cut-short suffixes.
TEST(ResourceNameFromMetricsURL, SplitIsWhatTwoSearchesGive) {
  // The lower-case form doubles as the exact text for the suffix position and as the pattern for
  // the comparison without regard to case.
  constexpr std::string_view kSuffix = "/providers/microsoft.insights/metrics";
  // The cast is needed because isalnum has undefined behavior for negative values, which a plain
  // char can hold.
  auto isName = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  };
  // The leftmost "/<name>" + suffix (in any letter case), by trying every place.
  auto nameOf = [&](std::string_view path) -> std::string {
    // Adding on the left side keeps short paths out of the loop; path.size() - kSuffix.size()
    // would wrap around for them.
    for (size_t at = 0; at + kSuffix.size() <= path.size(); ++at) {
      if (!base::EqualFold(path.substr(at, kSuffix.size()), kSuffix)) continue;
      // Walks back from the suffix over name characters. For "/vm1" plus the suffix, at is 4 and
      // start ends at 1, with "/" at 0, so the name is "vm1". An empty run, or one that reaches
      // the start of the path, is rejected and the search goes on to the next suffix.
      size_t start = at;
      while (start > 0 && isName(path[start - 1])) --start;
      if (start < at && start > 0 && path[start - 1] == '/') return std::string(path.substr(start, at - start));
    }
    return "";
  };
  // Every piece starts with "/". The suffix can arise whole from one piece or from three in a row
  // with mixed letter case, and near misses come from the cut-short and run-on pieces.
  const std::vector<std::string> pieces = {"/subscriptions", "/s", "/vm1", "/a b", "/x~y", "/", "/providers",
                                           "/PROVIDERS", "/microsoft.insights", "/Microsoft.Insights", "/metrics",
                                           "/METRICS", "/metricsdefinitions", "/providers/microsoft.insights/metrics",
                                           "/Providers/Microsoft.Insights/Metrics", "/p", "/providers/microsoft.insights/metric"};
  // A fixed seed gives the same sequence on each run, so a failing path can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string path;
    // Up to 8 pieces; zero leaves the path empty, where no suffix and no name are expected.
    const size_t n = rng() % 9;
    for (size_t i = 0; i < n; ++i) path += pieces[rng() % pieces.size()];
    // Takes off the leading "/" in about a quarter of the rounds, so the first segment is no
    // longer a valid name.
    if (rng() % 4 == 0 && !path.empty()) path.erase(0, 1);
    const MetricsPathParts parts = splitMetricsPath(path);
    // The position is that of the suffix exactly as written, and npos if there is none, while the
    // name accepts any letter case. For "/vm1/PROVIDERS/Microsoft.Insights/METRICS" the position
    // is npos and the name is still "vm1".
    EXPECT_EQ(parts.suffix_at, path.find(kSuffix)) << path;
    EXPECT_EQ(std::string(parts.resource_name), nameOf(path)) << path;
    EXPECT_EQ(extractResourceNameFromMetricsURL(path), nameOf(path)) << path;
  }
}

// Percent-decoding of a query component, "+" as blank.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the "%"; a cut-off escape at the end is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      // "%26" is read as hexadecimal 26, which is 38 or "&". stoi throws if the first character
      // after "%" is no hex digit, which fails the test.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits; the loop's own increment skips the "%".
      i += 2;
    } else if (s[i] == '+') {
      // Right for the query-escaped time context. For the chart it would hide a wrongly written
      // "+", which is why the tests also look at the chart before decoding.
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Supplies a query with a time range and chart parameters, and takes a finished link apart so that
// its two JSON texts can be checked separately.
class PortalLink : public ::testing::Test {
 protected:
  // Contains the portal address that the tests pass to getQueryUrl, so both must be changed
  // together.
  static constexpr std::string_view kPrefix =
      "https://portal.example.localhost/#blade/Microsoft_Azure_MonitoringMetrics/Metrics.ReactView/Referer/"
      "MetricsExplorer/TimeContext/";

  // The start has the fraction .120 and the end has none: the link must show "05.12Z" and "05Z",
  // without trailing zeros.
  types::AzureMonitorQuery query() {
    types::AzureMonitorQuery q;
    base::SysTime from, to;
    EXPECT_TRUE(base::ParseRFC3339("2024-01-02T03:04:05.120Z", &from));
    EXPECT_TRUE(base::ParseRFC3339("2024-01-02T04:04:05Z", &to));
    q.TimeRange = {from, to};
    q.Params = {{"metricnames", "Percentage CPU"},
                {"metricnamespace", "Microsoft.Compute/virtualMachines"},
                {"aggregation", "Maximum"}};
    return q;
  }

  // Splits a link into its time context and chart definition, decoded.
  void split(const std::string& link, nlohmann::json* time_context, nlohmann::json* chart, std::string* raw_chart,
             std::string* raw_time_context = nullptr) {
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with outputs
    // that were not filled in.
    ASSERT_EQ(link.substr(0, kPrefix.size()), kPrefix) << link;
    const std::string rest = link.substr(kPrefix.size());
    // The first hit is the separator, as the time context before it holds two times and no slash.
    const auto sep = rest.find("/ChartDefinition/");
    ASSERT_NE(sep, std::string::npos);
    // This text is already decoded, unlike raw_chart, which is handed out still percent-escaped.
    if (raw_time_context) *raw_time_context = unescape(rest.substr(0, sep));
    *time_context = nlohmann::json::parse(unescape(rest.substr(0, sep)));
    *raw_chart = rest.substr(sep + std::string_view("/ChartDefinition/").size());
    *chart = nlohmann::json::parse(unescape(*raw_chart));
  }
};

TEST_F(PortalLink, CarriesTimeChartFiltersAndGrouping) {
  auto q = query();
  // Covers the operator codes and the cases around them: "Disk" has no values and so no filter
  // entry, and the unknown operator "gt" gets code 0. The grouping uses the first dimension, LUN.
  q.Dimensions = {{.Dimension = "LUN", .Operator = "ne", .Filters = {"0", "a&b"}},
                  {.Dimension = "Tier", .Operator = "sw", .Filters = {"Ho"}},
                  {.Dimension = "Disk"},
                  {.Dimension = "Other", .Operator = "gt", .Filters = {"1"}}};
  const std::string link = getQueryUrl(q, "https://portal.example.localhost", kResourceID, "VM1");
  nlohmann::json time_context, chart;
  std::string raw_chart, raw_time_context;
  split(link, &time_context, &chart, &raw_chart, &raw_time_context);

  // Byte for byte, as a JSON writer writes it.
  EXPECT_EQ(raw_time_context,
            R"({"absolute":{"startTime":"2024-01-02T03:04:05.12Z","endTime":"2024-01-02T04:04:05Z"}})");
  const auto want = nlohmann::json::parse(R"({"v2charts":[{
      "filterCollection":{"filters":[{"key":"LUN","operator":1,"values":["0","a&b"]},
                                     {"key":"Tier","operator":3,"values":["Ho"]},
                                     {"key":"Other","operator":0,"values":["1"]}]},
      "grouping":{"dimension":"LUN","sort":2,"top":10},
      "metrics":[{"resourceMetadata":{"id":")" + kResourceID + R"("},"name":"Percentage CPU","aggregationType":3,
        "namespace":"Microsoft.Compute/virtualMachines",
        "metricVisualization":{"displayName":"Percentage CPU","resourceDisplayName":"VM1"}}]}]})");
  // Parsed objects are equal whatever the order of their members, so the order is checked on the
  // text further down.
  EXPECT_EQ(chart, want);
  // Blanks are %20 in the chart, "&" is written as a JSON escape before URL escaping.
  EXPECT_NE(raw_chart.find("Percentage%20CPU"), std::string::npos);
  // The chart must not contain a "+" for a blank, and unescape would turn one into a blank
  // unnoticed.
  EXPECT_EQ(raw_chart.find('+'), std::string::npos);
  EXPECT_NE(unescape(raw_chart).find(R"(a\u0026b)"), std::string::npos);
  // Members keep their declared order.
  const std::string text = unescape(raw_chart);
  EXPECT_LT(text.find("filterCollection"), text.find("grouping"));
  EXPECT_LT(text.find("grouping"), text.find("\"metrics\""));
  EXPECT_LT(text.find("resourceMetadata"), text.find("aggregationType"));
}

TEST_F(PortalLink, WithoutFiltersOrAggregation) {
  auto q = query();
  q.Params.Erase("aggregation");
  nlohmann::json time_context, chart;
  std::string raw_chart;

  split(getQueryUrl(q, "https://portal.example.localhost", kResourceID, "VM1"), &time_context, &chart, &raw_chart);
  const auto& v2 = chart["v2charts"][0];
  // Both members must be missing altogether, not present as empty objects.
  EXPECT_FALSE(v2.contains("filterCollection"));
  EXPECT_FALSE(v2.contains("grouping"));
  // Without an aggregation parameter the code is 4, the same as for "Average".
  EXPECT_EQ(v2["metrics"][0]["aggregationType"], 4);

  // A dimension without values groups the chart but filters nothing.
  q.Params.Set("aggregation", "Count");
  q.Dimensions = {{.Dimension = "LUN", .Operator = "eq"}};
  split(getQueryUrl(q, "https://portal.example.localhost", kResourceID, "VM1"), &time_context, &chart, &raw_chart);
  // A new reference is taken because split has assigned a new value to chart, after which v2 must
  // not be used.
  const auto& grouped = chart["v2charts"][0];
  EXPECT_FALSE(grouped.contains("filterCollection"));
  EXPECT_EQ(grouped["grouping"], nlohmann::json::parse(R"({"dimension":"LUN","sort":2,"top":10})"));
  EXPECT_EQ(grouped["metrics"][0]["aggregationType"], 7);
}

// The chart as a general JSON writer writes it, members in the order the
// portal is given them.
std::string chartByWriter(const types::AzureMonitorQuery& q, std::string_view id, std::string_view name) {
  base::JsonWriter w;
  w.BeginObject().Key("v2charts").BeginArray().BeginObject();
  // Worked out ahead of the writing, since the filterCollection member may appear only if at least
  // one dimension has both a name and values.
  bool any_filter = false;
  for (const auto& d : q.Dimensions) any_filter = any_filter || (d.Dimension && !d.Filters.empty());
  if (any_filter) {
    w.Key("filterCollection").BeginObject().Key("filters").BeginArray();
    for (const auto& d : q.Dimensions) {
      // Must stay the exact opposite of the condition for any_filter; otherwise an empty filter
      // list could be written or a filter lost.
      if (!d.Dimension || d.Filters.empty()) continue;
      w.BeginObject().Key("key").String(*d.Dimension);
      // A missing operator is passed on as empty text, which has code 0, the same as "eq".
      w.Key("operator").Int(portalOperatorCode(d.Operator.value_or("")));
      w.Key("values").BeginArray();
      for (const auto& v : d.Filters) w.String(v);
      w.EndArray().EndObject();
    }
    w.EndArray().EndObject();
  }
  // Any dimension at all leads to a grouping, and the first one decides it, whether or not it has
  // filter values.
  if (!q.Dimensions.empty()) {
    w.Key("grouping").BeginObject().Key("dimension");
    if (q.Dimensions.front().Dimension) {
      w.String(*q.Dimensions.front().Dimension);
    } else {
      // An unnamed first dimension still produces the member, with null in place of a name.
      w.Null();
    }
    w.Key("sort").Int(2).Key("top").Int(10).EndObject();
  }
  w.Key("metrics").BeginArray().BeginObject();
  w.Key("resourceMetadata").BeginObject().Key("id").String(id).EndObject();
  w.Key("name").String(q.Params.Get("metricnames"));
  w.Key("aggregationType").Int(portalAggregationCode(q.Params.Get("aggregation")));
  w.Key("namespace").String(q.Params.Get("metricnamespace"));
  w.Key("metricVisualization").BeginObject();
  w.Key("displayName").String(q.Params.Get("metricnames")).Key("resourceDisplayName").String(name);
  // Closes, from the inside out: the visualization, the metric, the metrics array, the chart, the
  // v2charts array and the outer object.
  w.EndObject().EndObject().EndArray().EndObject().EndArray().EndObject();
  return w.Take();
}

// The chart in the link is byte for byte what the general writer makes of
// it, for each shape of chart: no dimension, a split without filters, an
// unnamed split, filters before and after unfiltered dimensions, and names
// that need escaping.
TEST_F(PortalLink, ChartIsWhatAGeneralWriterWrites) {
  using Dims = std::vector<dataquery::AzureMetricDimension>;
  // The metric and resource names have defaults, so rows about dimensions can leave them out.
  struct Case {
    const char* name;
    Dims dims;
    std::string metric = "Percentage CPU";
    std::string resource_name = "VM1";
  };
  // In the unnamed row, the value "x" is dropped for lack of a name while the grouping becomes
  // null and Tier is still filtered. In the filters row, the grouping is by Disk although the
  // filter list begins with LUN, and the empty value "" is kept as a value. The last row mixes
  // quotes, a backslash, angle brackets, a tab, a control byte and multi-byte UTF-8, among it the
  // line separator U+2028.
  const std::vector<Case> cases = {
      {"no dimension", {}},
      {"split only", {{.Dimension = "LUN", .Operator = "eq"}}},
      {"unnamed split", {{.Operator = "eq", .Filters = {"x"}}, {.Dimension = "Tier", .Filters = {"Hot"}}}},
      {"filters",
       {{.Dimension = "Disk"},
        {.Dimension = "LUN", .Operator = "ne", .Filters = {"0", "a&b", ""}},
        {.Dimension = "Tier", .Operator = "sw", .Filters = {"Ho"}},
        {.Dimension = "Other", .Operator = "gt", .Filters = {"1"}}}},
      {"escaped names",
       {{.Dimension = "q\"uote\\", .Filters = {"<tag>", "tab\there", "\xc3\xa9\xe2\x80\xa8"}}},
       "Bytes \"in\" <all>",
       "vm/\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = query();
    q.Dimensions = c.dims;
    q.Params.Set("metricnames", c.metric);
    nlohmann::json time_context, chart;
    std::string raw_chart;
    split(getQueryUrl(q, "https://portal.example.localhost", kResourceID, c.resource_name), &time_context, &chart,
          &raw_chart);
    std::string want;
    // Escapes the expected text instead of decoding the actual one, so a difference in the
    // escaping itself fails too.
    base::AppendPercentEscaped(want, chartByWriter(q, kResourceID, c.resource_name));
    EXPECT_EQ(raw_chart, want);
  }
}

// The whole link as it was built before its fixed texts were escaped ahead:
// the time context and the chart each written by the general writer, then
// escaped whole.
std::string linkByWriter(const types::AzureMonitorQuery& q, std::string_view portal_url, std::string_view id,
                         std::string_view name) {
  base::JsonWriter w;
  w.BeginObject().Key("absolute").BeginObject();
  // The precision -1 writes as many fraction digits as the time needs, so .120 becomes ".12" and a
  // whole second has no fraction.
  w.Key("startTime").String(base::FormatRFC3339UTC(q.TimeRange.From, -1));
  w.Key("endTime").String(base::FormatRFC3339UTC(q.TimeRange.To, -1));
  w.EndObject().EndObject();
  std::string link(portal_url);
  link.append("/#blade/Microsoft_Azure_MonitoringMetrics/Metrics.ReactView/Referer/MetricsExplorer/TimeContext/");
  // The two parts are escaped differently: here a blank would become "+", whereas the chart below
  // needs %20.
  base::AppendQueryEscaped(link, w.Take());
  link.append("/ChartDefinition/");
  base::AppendPercentEscaped(link, chartByWriter(q, id, name));
  return link;
}

// Generated queries: names of every byte value (plain ones, the writer's
// escapes, control bytes, UTF-8 and broken UTF-8), times with and without
// fractions, any number of dimensions with or without names and filters.
TEST_F(PortalLink, GeneratedLinksAreWhatTheGeneralWritersWrite) {
  std::mt19937 rng(20240501);
  // Returns 0 to n - 1, so n must not be zero.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string plain = "abcXYZ019 -_.~/:()";
  auto text = [&]() {
    std::string s;
    const size_t n = pick(12);
    for (size_t i = 0; i < n; ++i) {
      // About one byte in three is drawn from all 256 values, which can break UTF-8 sequences. The
      // links are therefore compared as text and not parsed.
      s.push_back(pick(3) == 0 ? static_cast<char>(pick(256)) : plain[pick(plain.size())]);
    }
    return s;
  };
  const char* operators[] = {"eq", "ne", "sw", "gt", ""};
  const char* aggregations[] = {"Average", "Count", "Total", "None", "Minimum", "Maximum", "other"};
  for (int round = 0; round < 400; ++round) {
    types::AzureMonitorQuery q;
    // The cast makes the product 64 bits wide even where the generator's result type has 32. The
    // largest offset is about 4.3e15 ns, some 50 days, so the sum stays well within range. The odd
    // factor brings fractions down to single nanoseconds.
    const auto from = base::SysTime(std::chrono::nanoseconds(1'700'000'000'000'000'000 +
                                                              static_cast<int64_t>(rng()) * 1'000'003));
    // In about a third of the rounds the range is empty; otherwise it spans up to 100000 s, nearly
    // 28 hours.
    const auto to = from + std::chrono::milliseconds(pick(3) == 0 ? 0 : pick(100'000'000));
    // Every fifth round starts on a whole second to cover times without a fraction. The end was
    // computed from the unrounded start, so rounding down cannot put the start after it.
    q.TimeRange = {round % 5 == 0 ? base::SysTime(std::chrono::floor<std::chrono::seconds>(from)) : from, to};
    // Braced lists are evaluated from left to right, so the two draws have a fixed order and the
    // rounds stay reproducible.
    q.Params = {{"metricnames", text()}, {"metricnamespace", text()}};
    // Left out in about a quarter of the rounds, so that the missing parameter is covered as well
    // as the unknown name "other".
    if (pick(4) != 0) q.Params.Add("aggregation", aggregations[pick(std::size(aggregations))]);
    const size_t dims = pick(4);
    for (size_t d = 0; d < dims; ++d) {
      dataquery::AzureMetricDimension dim;
      // Name, operator and values are drawn independently, which yields unnamed dimensions with
      // values and named ones without.
      if (pick(5) != 0) dim.Dimension = text();
      if (pick(3) != 0) dim.Operator = operators[pick(std::size(operators))];
      const size_t filters = pick(4);
      for (size_t f = 0; f < filters; ++f) dim.Filters.push_back(text());
      q.Dimensions.push_back(std::move(dim));
    }
    const std::string id = pick(2) == 0 ? kResourceID : text();
    const std::string name = text();
    // Stops at the first differing round. The seed makes that round repeatable, but adding or
    // removing a draw above changes all the rounds that follow.
    ASSERT_EQ(getQueryUrl(q, "https://portal.example.localhost", id, name),
              linkByWriter(q, "https://portal.example.localhost", id, name))
        << "round " << round;
  }
}

TEST(PortalCodes, AggregationAndOperator) {
  // Names match in exact letter case, so "count" falls back to 4 like empty text instead of giving
  // 7.
  const std::vector<std::pair<std::string, int>> aggregations = {
      {"None", 0}, {"Total", 1}, {"Minimum", 2}, {"Maximum", 3}, {"Average", 4}, {"Count", 7}, {"count", 4}, {"", 4}};
  for (const auto& [name, code] : aggregations) EXPECT_EQ(portalAggregationCode(name), code) << name;
  // Here the fallback is 0, the code of "eq", which "NE" in capitals also gets.
  const std::vector<std::pair<std::string, int>> operators = {{"eq", 0}, {"ne", 1}, {"sw", 3}, {"NE", 0}, {"", 0}};
  for (const auto& [op, code] : operators) EXPECT_EQ(portalOperatorCode(op), code) << op;
}

}  // namespace
}  // namespace kv::azmon::metrics
