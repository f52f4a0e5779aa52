// Decoding of metrics answers and the frames of their series.
#include "azuremonitor/metrics/parse_response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_nesting.h"
#include "base/url_values.h"
#include "sdk/data/field.h"

namespace kv::azmon::metrics {
namespace {

namespace data = sdk::data;

const std::string kVM = "/subscriptions/sub-1/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/vm-a";
const std::string kPortal = "https://portal.azure.localhost";

// A query for the one resource kVM from 10:00 to 10:30 UTC on 2024-05-01. An empty aggregation
// leaves the parameter out altogether, which is how the tests reach the default member.
types::AzureMonitorQuery singleResourceQuery(std::string aggregation = "Average") {
  types::AzureMonitorQuery q;
  q.RefID = "A";
  q.URL = kVM + "/providers/microsoft.insights/metrics";
  q.Params.Set("metricnames", "Percentage CPU");
  q.Params.Set("metricnamespace", "Microsoft.Compute/virtualMachines");
  if (!aggregation.empty()) q.Params.Set("aggregation", aggregation);
  q.Subscription = "sub-1";
  // The map is keyed by the lower-case resource ID, while kVM and the IDs in the answers have
  // mixed case. A test that adds a resource must lower its key in the same way.
  q.Resources[base::ToLower(kVM)] = {.ResourceGroup = "rg-demo", .ResourceName = "vm-a"};
  q.TimeRange.From = data::Time(std::chrono::seconds(1714557600));
  q.TimeRange.To = data::Time(std::chrono::seconds(1714559400));
  return q;
}

// Goes the whole way from body to frames. The decoder is told beforehand which aggregation member
// the query wants, so the same query has to go to both steps. A decoding error is passed on as it
// is, and the answer is moved because nothing here needs it afterwards.
Result<std::vector<std::shared_ptr<data::Frame>>> framesOf(const std::string& body,
                                                           const types::AzureMonitorQuery& q,
                                                           std::string subscription_name = "") {
  auto answer = decodeMetricsResponse(body, aggregationMember(q));
  if (!answer) return Fail(answer.error());
  return parseResponse(std::move(*answer), q, kPortal, subscription_name);
}

// The values of a nullable float column, NaN standing for null.
std::vector<std::optional<double>> valuesOf(const data::Field& f) {
  std::vector<std::optional<double>> out;
  for (size_t i = 0; i < f.Len(); ++i) {
    // Null is checked before the value is read and becomes nullopt, so a missing value cannot be
    // mistaken for 0 in a comparison.
    if (f.NilAt(i)) {
      out.push_back(std::nullopt);
    } else {
      out.push_back(f.Get<double>(i));
    }
  }
  return out;
}

// The chart definition of a portal link, decoded.
nlohmann::json chartOf(const std::string& link) {
  const std::string marker = "/ChartDefinition/";
  const size_t at = link.find(marker);
  if (at == std::string::npos) return nullptr;
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, and a
  // link without the marker gave null above. Neither is an object, so a caller can test for both
  // with is_object.
  return nlohmann::json::parse(base::QueryUnescape(link.substr(at + marker.size())), nullptr, false);
}

// Separates "no series" from "a series with nothing in it". Without a series there is no frame,
// while an empty series object still gives a frame with its two columns and no rows, written as
// {{}} in the table.
TEST(MetricsAnswer, PresentButEmptyAndAbsentMembers) {
  struct Case {
    std::string name;
    std::string body;
    // Per frame: its values; the frame count is the list's size.
    std::vector<std::vector<std::optional<double>>> want;
  };
  const std::string p = R"("timeStamp":"2024-05-01T10:00:00Z")";
  // In the four-point case the chosen member is "average": 1.5 is kept, the absent and the null
  // one both become null, -2e3 reads as -2000, and "total" is ignored. In the repeated-member case
  // the second "data" list replaces the first, so the rows are 9 and 8 and not 1, 9 and 8. The
  // case with two metrics expects one frame although the second metric has two series.
  const std::vector<Case> cases = {
      {"null answer", "null", {}},
      {"empty object", "{}", {}},
      {"value null", R"({"value":null})", {}},
      {"value empty", R"({"value":[]})", {}},
      {"metric without timeseries", R"({"value":[{"name":{"localizedValue":"m"}}]})", {}},
      {"timeseries empty", R"({"value":[{"timeseries":[]}]})", {}},
      {"series without members", R"({"value":[{"timeseries":[{}]}]})", {{}}},
      {"series with empty members", R"({"value":[{"timeseries":[{"metadatavalues":[],"data":[]}]}]})", {{}}},
      {"absent, null and present values",
       R"({"value":[{"timeseries":[{"data":[{)" + p + R"(,"average":1.5},{)" + p + R"(},{)" + p +
           R"(,"average":null},{)" + p + R"(,"average":-2e3,"total":7}]}]}]})",
       {{1.5, std::nullopt, std::nullopt, -2000.0}}},
      {"only the first metric counts",
       R"({"value":[{"timeseries":[{"data":[{)" + p + R"(,"average":1}]}]},{"timeseries":[{},{}]}]})", {{1.0}}},
      {"keys in any letter case, unknown members skipped",
       R"({"VALUE":[{"TimeSeries":[{"Data":[{"TIMESTAMP":"2024-05-01T10:00:00Z","Average":2,"extra":{"a":[1]}}]}],
           "errorCode":"Success"}],"Cost":3})",
       {{2.0}}},
      {"a repeated member replaces the earlier one",
       R"({"value":[{"timeseries":[{"data":[{)" + p + R"(,"average":1}],"data":[{)" + p + R"(,"average":9},{)" +
           p + R"(,"average":8}]}]}]})",
       {{9.0, 8.0}}},
  };
  for (const auto& c : cases) {
    auto frames = framesOf(c.body, singleResourceQuery());
    ASSERT_TRUE(frames) << c.name << ": " << frames.error().Message();
    // An ASSERT and not an EXPECT, since the loop below indexes the frames by the size of the
    // wanted list.
    ASSERT_EQ(frames->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const data::Frame& f = *(*frames)[i];
      ASSERT_EQ(f.Fields.size(), 2u) << c.name;
      // Tests that the frame has a row length at all, not that it is above zero: the {{}} cases
      // have no rows and must pass here too.
      ASSERT_TRUE(f.RowLen()) << c.name;
      EXPECT_EQ(valuesOf(*f.Fields[1]), c.want[i]) << c.name;
      // Without a resource ID in the series the request's resource names it.
      EXPECT_EQ(f.Fields[1]->Labels->at("resourceName"), "vm-a") << c.name;
    }
  }
}

TEST(MetricsAnswer, WrongShapesAreCleanErrors) {
  const std::string p = R"("timeStamp":"2024-05-01T10:00:00Z")";
  // The second text is what must follow the common prefix of the message. It holds the path to the
  // fault with indexes from zero, such as value[0].timeseries[0].data[0].average. An empty text
  // checks the prefix alone, as for input that is cut short. A number in quotes is refused and not
  // converted, and "cost" refuses 1.5 although it is a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"not json", ""},
      {"[1,2]", ""},
      {R"({"value":{}})", "value: found an object, want a list"},
      {R"({"value":["x"]})", "value[0]: found a text, want an object"},
      {R"({"value":[{"timeseries":[{"data":[{"timeStamp":"yesterday","average":1}]}]}]})",
       "value[0].timeseries[0].data[0].timeStamp: not an RFC 3339 time: \"yesterday\""},
      {R"({"value":[{"timeseries":[{"data":[{"timeStamp":"2024-02-30T00:00:00Z"}]}]}]})",
       "value[0].timeseries[0].data[0].timeStamp: not an RFC 3339 time"},
      {R"({"value":[{"timeseries":[{"data":[{)" + p + R"(,"average":"12"}]}]}]})",
       "value[0].timeseries[0].data[0].average: "},
      {R"({"value":[{"timeseries":[{"data":[{"average":1}]}]}]})",
       "value[0].timeseries[0].data[0]: the data point has no timeStamp"},
      {R"({"value":[{"timeseries":[{"metadatavalues":[{"name":"lun","value":"0"}]}]}]})",
       "value[0].timeseries[0].metadatavalues[0].name: found a text, want an object"},
      {R"({"value":[{"unit":5}]})", "value[0].unit: found a number, want a text"},
      {R"({"value":[{"unit":["Percent"]}]})", "value[0].unit: found a list, want a text"},
      {R"({"value":[{"name":{"value":true}}]})", "value[0].name.value: found a boolean, want a text"},
      {R"({"cost":"high"})", "cost: found a text, want a number"},
      {R"({"cost":1.5})", "cost: "},
      // Cut short at several depths, and followed by more than one value.
      {R"({"value":[{"timeseries":[{"data":[{)" + p + R"(,"average":1)", ""},
      {R"({"value":[{"timeseries":[{"data":[{)" + p + R"(,"average":1}]}]}])", ""},
      {R"({"value":[]})", ""},
      {R"({"value":[]} {"value":[]})", ""},
      {R"({"namespace":"Microsoft.Compute/virtualMa)", ""},
  };
  for (const auto& [body, where] : cases) {
    auto frames = framesOf(body, singleResourceQuery());
    // This body sits among the bad ones to show that the cut and doubled bodies around it fail for
    // their damage and not for their general form.
    if (body == R"({"value":[]})") {  // the well-formed control case
      EXPECT_TRUE(frames) << frames.error().Message();
      continue;
    }
    // Stops the test if decoding succeeded, because the next line reads the error, which is there
    // only on failure.
    ASSERT_FALSE(frames) << body;
    const std::string& msg = frames.error().Message();
    EXPECT_TRUE(msg.starts_with("failed to decode the metrics response: " + where)) << body << " -> " << msg;
  }
}

// The metric's and the answer's texts: a null one reads as no text and
// leaves the others as they are; escapes are read unescaped.
TEST(MetricsAnswer, TextsNullEscapedAndPlain) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;  // unit, id, name, localized name, type, namespace, interval
  };
  const std::vector<Case> cases = {
      {"nulls",
       R"({"value":[{"unit":null,"id":"x","name":{"value":null,"localizedValue":"L"},"type":null}],)"
       R"("namespace":null,"interval":"PT1M"})",
       {"", "x", "", "L", "", "", "PT1M"}},
      {"escapes",
       R"({"value":[{"unit":"Per\"cent\\","id":"\/subs\u00e9/x","name":{"value":"a b","localizedValue":""},)"
       R"("type":"café"}],"namespace":"Microsoft.Compute/virtualMachines","interval":"\u0050T1M"})",
       {"Per\"cent\\", "/subs\xc3\xa9/x", "a b", "", "caf\xc3\xa9", "Microsoft.Compute/virtualMachines", "PT1M"}},
  };
  for (const auto& c : cases) {
    // Calls the decoder without building frames, as the checks are on the texts of the decoded
    // answer itself. Neither metric has a "timeseries", yet each must still appear in Value,
    // whereas framesOf would return no frame for it.
    auto answer = decodeMetricsResponse(c.body, "average");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().Message();
    ASSERT_EQ(answer->Response.Value.size(), 1u) << c.name;
    const auto& m = answer->Response.Value[0];
    EXPECT_EQ((std::vector<std::string>{m.Unit, m.ID, m.Name.Value, m.Name.LocalizedValue, m.Type,
                                        answer->Response.Namespace, answer->Response.Interval}),
              c.want)
        << c.name;
  }
  // A raw control byte inside a text is no JSON.
  EXPECT_FALSE(decodeMetricsResponse("{\"namespace\":\"a\tb\"}", "average"));
}

// Members the decoder does not use are still read as JSON: an answer that
// is not JSON fails wherever the fault is.
TEST(MetricsAnswer, NotJSONFailsAlsoInUnusedMembers) {
  const std::string p = R"("timeStamp":"2024-05-01T10:00:00Z")";
  // An unfinished body that stops inside the first data point, after a good average. The cases
  // that use it add a broken member and then close the point, the lists and the objects.
  const std::string series = R"({"value":[{"timeseries":[{"data":[{)" + p + R"(,"average":1)";
  // The damage sits mostly where a decoder could be tempted to skip: unknown members, aggregations
  // the query did not ask for, and metrics after the first. Cut-off literals, a leading zero as in
  // 01, a dot without digits as in 1.e5 and an unknown escape are all not JSON. The last two
  // bodies are balanced and fail for their depth of 2000 lists.
  const std::vector<std::string> broken = {
      R"({"":"","":"":})",
      R"({"extra":tru,"value":[]})",
      R"({"extra":nul,"value":[]})",
      R"({"extra":[1,,2],"value":[]})",
      R"({"extra":{"a" 1},"value":[]})",
      R"({"extra":"\q","value":[]})",
      R"({"extra":01,"value":[]})",
      R"({"extra":-,"value":[]})",
      R"({"extra":1.e5,"value":[]})",
      R"({"cost":nul})",
      R"({"value":[{"unit":nul}]})",
      R"({"value":[{"unit":"\q"}]})",
      R"({"value":[{"timeseries":[]},{"name":[1 2]}]})",
      R"({"value":[{"timeseries":[]},nulll]})",
      series + R"(,"total":[}]}]}]})",
      series + R"(,"count":1x}]}]}]})",
      R"({"value":[{"timeseries":[{"data":[{)" + p + R"(,"average":nan}]}]}]})",
      R"({"value":[{"timeseries":[{"data":[],"metadatavalues":[{"name":null,"value":"a","x":{"y":[}}]}]}]})",
      std::string(2000, '[') + std::string(2000, ']'),
      R"({"extra":)" + std::string(2000, '[') + std::string(2000, ']') + "}",
  };
  for (const std::string& body : broken) {
    auto frames = framesOf(body, singleResourceQuery());
    EXPECT_FALSE(frames) << body;
    // EXPECT_FALSE lets the loop go on, so the error is read only if there is one; one body that
    // decodes by mistake does not hide the results of the others.
    if (!frames) {
      EXPECT_TRUE(frames.error().Message().starts_with("failed to decode the metrics response: ")) << body;
    }
  }
  // An unused value nested past the bound is refused as any deep value is.
  auto deep = framesOf(R"({"extra":)" + std::string(1001, '[') + std::string(1001, ']') + "}", singleResourceQuery());
  ASSERT_FALSE(deep);
  // The message names the member that holds the deep value and then repeats the text of the shared
  // nesting error. The next line fixes the edge: 1000 lists inside "extra" pass and 1001 do not.
  EXPECT_EQ(deep.error().Message(), "failed to decode the metrics response: extra: " + base::JSONNestingError().Message());
  EXPECT_TRUE(framesOf(R"({"extra":)" + std::string(1000, '[') + std::string(1000, ']') + "}", singleResourceQuery()));
  // Unused members of every kind, numbers beyond a double among them.
  auto frames = framesOf(R"({"extra":{"a":[1e400,123456789012345678901234567890,-0.5E+3,0,true,false,null,"\u00e9"],)"
                         R"("b":{}},"value":[{"timeseries":[{"data":[{)" + p +
                             R"(,"average":1,"total":null,"x":[]}],"other":{"k":"v"}}]},{"timeseries":[1]}]})",
                         singleResourceQuery());
  ASSERT_TRUE(frames) << frames.error().Message();
  // The second metric's "timeseries":[1] would be a wrong shape in the first metric. Here it only
  // has to be valid JSON, so the answer decodes and gives the one frame of the first metric.
  ASSERT_EQ(frames->size(), 1u);
}

// Azure's own time form is read by a path of its own, points of one date
// sharing it: every stamp reads as the general RFC 3339 reader reads it,
// and a stamp that reader refuses is refused.
TEST(MetricsAnswer, TimeStampsReadAsTheGeneralReaderDoes) {
  // Chosen at the edges: 29 February in a leap year and in a common year, the second before 1970,
  // and clock parts one too high. The stamps of 1677 and 2262 lie at the ends of a signed 64-bit
  // count of nanoseconds, about 9223372036.85 seconds either side of 1970, so 23:47:16 still fits
  // and 23:47:17 does not. An offset or a blank in place of the T departs from the plain form.
  std::vector<std::string> stamps = {
      "2024-05-01T00:00:00Z", "2024-05-01T23:59:59Z", "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z",
      "2024-02-29T12:30:45Z", "2023-02-29T12:30:45Z", "1970-01-01T00:00:00Z", "1969-12-31T23:59:59Z",
      "1677-09-21T00:12:44Z", "2262-04-11T23:47:16Z", "2262-04-11T23:47:17Z", "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z", "2024-05-01T10:00:60Z", "2024-13-01T10:00:00Z", "2024-05-01T10:00:00+01:00",
      "2024-05-01 10:00:00Z",
  };
  // Each byte of the clock replaced by the bytes beside the digits and the colon.
  const std::string base = "2024-05-01T12:34:56Z";
  // Positions 11 to 18 are the eight characters of hh:mm:ss. Some replacements leave a valid time,
  // such as 0 at position 11, which gives 02:34:56, so the general reader and not this list
  // decides what is valid.
  for (size_t at = 11; at < 19; ++at) {
    for (char c : {'/', ':', ';', 'a', '0'}) {
      std::string t = base;
      t[at] = c;
      stamps.push_back(t);
    }
  }
  for (const auto& stamp : stamps) {
    // Each stamp once on its own and once after a point of the same date.
    const std::string same_day = stamp.substr(0, 10) + "T01:02:03Z";
    // An empty text means no earlier point. With one, the stamp is read after another point of the
    // same date, which is where a remembered date could give a wrong result.
    for (const std::string& before : {std::string(), same_day}) {
      std::string points;
      if (!before.empty()) points = R"({"timeStamp":")" + before + R"(","average":0},)";
      points += R"({"timeStamp":")" + stamp + R"(","average":1})";
      auto frames = framesOf(R"({"value":[{"timeseries":[{"data":[)" + points + "]}]}]}", singleResourceQuery());
      data::Time want, earlier;
      // The earlier point shares the stamp's date, so a bad date such as 2023-02-29 spoils it as
      // well; the answer is valid only if both stamps are.
      const bool valid = (before.empty() || base::ParseRFC3339(before, &earlier)) && base::ParseRFC3339(stamp, &want);
      ASSERT_EQ(static_cast<bool>(frames), valid) << stamp << " after " << before;
      if (!valid) continue;
      const auto& times = *(*frames)[0]->Fields[0];
      // The stamp under test is the last row in both rounds, row 0 on its own and row 1 after the
      // earlier point.
      EXPECT_EQ(times.Get<data::Time>(times.Len() - 1), want) << stamp << " after " << before;
    }
  }
}

TEST(MetricsAnswer, TimeStampsBeyondNanosecondsKeepToTheEdge) {
  // Year 9999 is past what the time type can hold, and it must stop at the largest time and not
  // wrap round to a wrong one. The second stamp has a fraction, so the limit is checked for both
  // ways of writing the time.
  for (const char* stamp : {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59.5Z"}) {
    auto frames = framesOf(std::string(R"({"value":[{"timeseries":[{"data":[{"timeStamp":")") + stamp +
                               R"(","average":1}]}]}]})",
                           singleResourceQuery("Average"));
    ASSERT_TRUE(frames) << frames.error().Message();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0]->Fields[0]->Get<data::Time>(0), data::Time::max()) << stamp;
  }
}

TEST(MetricsAnswer, AggregationPicksTheMember) {
  const std::string body =
      R"({"value":[{"timeseries":[{"data":[{"timeStamp":"2024-05-01T10:00:00.5+02:00",
          "average":1,"total":2,"maximum":3,"minimum":4,"count":5}]}]}]})";
  // The five members hold five different values, so the result tells which one was read. "None"
  // and an empty aggregation both fall back to "count", hence 5.
  const std::vector<std::pair<std::string, double>> cases = {
      {"Average", 1}, {"Total", 2}, {"Maximum", 3}, {"Minimum", 4}, {"Count", 5}, {"None", 5}, {"", 5},
  };
  for (const auto& [aggregation, want] : cases) {
    const auto q = singleResourceQuery(aggregation);
    auto frames = framesOf(body, q);
    ASSERT_TRUE(frames) << frames.error().Message();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(valuesOf(*(*frames)[0]->Fields[1]), std::vector<std::optional<double>>{want}) << aggregation;
    // The offset is taken off and the fraction kept: 10:00:00.5 at +02:00 is 08:00:00.5 UTC, that
    // is 1714550400 seconds and 500 milliseconds.
    EXPECT_EQ((*frames)[0]->Fields[0]->Get<data::Time>(0),
              data::Time(std::chrono::seconds(1714550400) + std::chrono::milliseconds(500)));

    // Series decoded elsewhere give the same frame.
    types::AzureMetricTimeseries series;
    // This point carries all five members, so here the frame builder has to pick one from the
    // query, whereas framesOf tells the decoder which to read. Both ways must choose alike.
    series.Data.push_back({.TimeStamp = data::Time{}, .Average = 1, .Total = 2, .Count = 5, .Maximum = 3,
                           .Minimum = 4});
    auto typed = buildMetricFrame(q, series, {}, "m", "Count", kVM, "vm-a", {}, "", kPortal);
    ASSERT_TRUE(typed);
    EXPECT_EQ(valuesOf(*(*typed)->Fields[1]), std::vector<std::optional<double>>{want}) << aggregation;
  }
}

TEST(MetricsFrames, LabelsUnitsLegendAndLinks) {
  const std::string vm_b = "/subscriptions/sub-1/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/vm-b";
  // "namespace" after "value": the legend still sees it.
  const std::string body = R"({"value":[{"name":{"value":"cpu","localizedValue":"Percentage CPU"},"unit":"Percent",
      "timeseries":[
        {"metadatavalues":[{"name":{"value":"Microsoft.ResourceId","localizedValue":"Microsoft.ResourceId"},
                            "value":")" + kVM + R"("},
                           {"name":{"value":"lun","localizedValue":"LUN"},"value":"0"}],
         "data":[{"timeStamp":"2024-05-01T10:00:00Z","average":12.5},{"timeStamp":"2024-05-01T10:05:00Z"}]},
        {"metadatavalues":[{"name":{"value":"microsoft.resourceid","localizedValue":"microsoft.resourceid"},
                            "value":")" + vm_b + R"("}],
         "data":[{"timeStamp":"2024-05-01T10:00:00Z","average":7}]}]}],
      "namespace":"Microsoft.Compute/virtualMachines"})";
  auto q = singleResourceQuery();
  // Added under its lower-case ID like the first resource, so that each series can be matched to
  // its own group and name through the ID in its metadata.
  q.Resources[base::ToLower(vm_b)] = {.ResourceGroup = "rg-demo", .ResourceName = "vm-b"};
  // Mixes spaces inside the braces, lower-case names and a placeholder that nothing fills. {{x}}
  // must stay in the legend as written, and so must {{ lun }}, spaces included, for the series
  // that has no such label.
  q.Alias = "{{ resourcegroup }}/{{resourcename}} {{metric}} lun={{ lun }} on {{subscription}} ({{namespace}}) {{x}}";
  q.Dimensions = {{.Dimension = "LUN", .Operator = "eq", .Filters = {"0"}}};

  auto frames = framesOf(body, q, "Demo Subscription");
  ASSERT_TRUE(frames) << frames.error().Message();
  ASSERT_EQ(frames->size(), 2u);

  const data::Frame& a = *(*frames)[0];
  EXPECT_EQ(a.RefID, "A");
  EXPECT_EQ(a.Name, "");
  ASSERT_TRUE(a.Meta);
  EXPECT_EQ(a.Meta->Type, "timeseries-multi");
  EXPECT_EQ(a.Meta->TypeVersion, (data::FrameTypeVersion{0, 1}));
  EXPECT_EQ(a.Fields[0]->Name, "Time");
  EXPECT_EQ(a.Fields[0]->Type(), data::FieldType::kTime);
  EXPECT_EQ(a.Fields[1]->Name, "Percentage CPU");
  EXPECT_EQ(a.Fields[1]->Type(), data::FieldType::kNullableFloat64);
  EXPECT_EQ(valuesOf(*a.Fields[1]), (std::vector<std::optional<double>>{12.5, std::nullopt}));
  // The resource ID from the metadata is gone from the labels and the short resource name stands
  // in its place. The other label is spelled LUN, not lun as in the "value" of its name. The point
  // without an average above is kept as a null row, so the times stay complete.
  EXPECT_EQ(*a.Fields[1]->Labels, (data::Labels{{"LUN", "0"}, {"resourceName", "vm-a"}}));
  EXPECT_EQ(a.Fields[1]->Config->Unit, "percent");
  EXPECT_EQ(a.Fields[1]->Config->DisplayName,
            "rg-demo/vm-a Percentage CPU lun=0 on Demo Subscription (Microsoft.Compute/virtualMachines) {{x}}");

  const data::Frame& b = *(*frames)[1];
  EXPECT_EQ(*b.Fields[1]->Labels, (data::Labels{{"resourceName", "vm-b"}}));
  EXPECT_EQ(b.Fields[1]->Config->DisplayName,
            "rg-demo/vm-b Percentage CPU lun={{ lun }} on Demo Subscription (Microsoft.Compute/virtualMachines) {{x}}");

  // Every column is checked, the time column too, since each carries the portal link. The link
  // must point at the frame's own resource and not at the query's, which is why vm-b is compared
  // with its own ID.
  for (const auto& [frame, id, name] : {std::tuple{&a, kVM, "vm-a"}, std::tuple{&b, vm_b, "vm-b"}}) {
    for (const auto& field : frame->Fields) {
      ASSERT_TRUE(field->Config);
      ASSERT_EQ(field->Config->Links.size(), 1u) << field->Name;
      const data::DataLink& link = field->Config->Links[0];
      EXPECT_EQ(link.Title, "View query in Azure Portal");
      EXPECT_TRUE(link.TargetBlank);
      EXPECT_TRUE(link.URL.starts_with(kPortal + "/#blade/Microsoft_Azure_MonitoringMetrics/Metrics.ReactView/"))
          << link.URL;
      const nlohmann::json chart = chartOf(link.URL);
      ASSERT_TRUE(chart.is_object()) << link.URL;
      const auto& metric = chart["v2charts"][0]["metrics"][0];
      EXPECT_EQ(metric["resourceMetadata"]["id"], id);
      EXPECT_EQ(metric["metricVisualization"]["resourceDisplayName"], name);
      EXPECT_EQ(metric["aggregationType"], 4);
      // The grouping follows the query's dimension filter and not the labels of the series: vm-b
      // has no LUN label and still gets it.
      EXPECT_EQ(chart["v2charts"][0]["grouping"]["dimension"], "LUN");
    }
  }
}

TEST(MetricsFrames, UnitTableAndSeriesWithoutResourceID) {
  // Known units are translated, an unknown one such as NanoCores passes through unchanged, and
  // both "Unspecified" and an empty unit give no unit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bytes", "decbytes"}, {"BytesPerSecond", "Bps"}, {"Unspecified", ""}, {"NanoCores", "NanoCores"}, {"", ""},
  };
  for (const auto& [unit, want] : cases) {
    auto q = singleResourceQuery("");  // no aggregation: "count", portal code 4
    const std::string body = R"({"value":[{"unit":")" + unit +
                             R"(","timeseries":[{"data":[{"timeStamp":"2024-05-01T10:00:00Z","count":3}]}]}]})";
    auto frames = framesOf(body, q);
    ASSERT_TRUE(frames) << frames.error().Message();
    const data::Field& value = *(*frames)[0]->Fields[1];
    EXPECT_EQ(value.Config->Unit, want) << unit;
    EXPECT_EQ(value.Config->DisplayName, "") << "no alias, no display name";
    EXPECT_EQ(valuesOf(value), std::vector<std::optional<double>>{3.0});
    const nlohmann::json chart = chartOf(value.Config->Links.at(0).URL);
    EXPECT_EQ(chart["v2charts"][0]["metrics"][0]["resourceMetadata"]["id"], kVM) << "the resource of the path";
    EXPECT_EQ(chart["v2charts"][0]["metrics"][0]["aggregationType"], 4);
    // The query has no dimensions here, so the chart must leave the member out entirely and not
    // hold an empty one.
    EXPECT_FALSE(chart["v2charts"][0].contains("grouping"));
  }
}

TEST(MetricsFrames, ResourceLabelsGiveWayToTheResourceName) {
  // The resource ID labels go and "resourceName" names the frame's resource,
  // whichever of them the series had and whatever it was called before.
  const std::string long_name = "a-resource-name-longer-than-the-short-text-buffer";
  struct Case {
    const char* name;
    data::Labels labels;
    std::string resource_name;
  };
  // The long name and the short ID "/x" cover replacing a label by a longer text as well as by a
  // shorter one. With both ID spellings present both must go: the labels become resourceName vm-a
  // and zone 1. A resourceName that is already there is overwritten, as "old" is by the long name.
  const std::vector<Case> cases = {
      {"no labels", {}, "vm-a"},
      {"other labels only", {{"LUN", "0"}, {"host", "h-1"}}, long_name},
      {"lower-case id", {{"microsoft.resourceid", kVM}, {"LUN", "0"}}, "vm-a"},
      {"Azure's id", {{"Microsoft.ResourceId", kVM}}, long_name},
      {"both ids", {{"Microsoft.ResourceId", kVM}, {"microsoft.resourceid", kVM + "-other"}, {"zone", "1"}}, "vm-a"},
      {"a name already", {{"resourceName", "old"}, {"microsoft.resourceid", kVM}}, long_name},
      {"a name, no id", {{"resourceName", long_name}, {"LUN", "2"}}, "vm-a"},
      {"id shorter than the name", {{"microsoft.resourceid", "/x"}}, long_name},
  };
  const auto q = singleResourceQuery();
  for (const auto& c : cases) {
    // The expected labels are worked out with plain map operations. Erasing a key that is absent
    // does nothing, and the assignment either adds the name or replaces the earlier one, so the
    // same steps fit each case.
    data::Labels want = c.labels;
    want.erase("microsoft.resourceid");
    want.erase("Microsoft.ResourceId");
    want["resourceName"] = c.resource_name;

    // The series has labels but no points, which is enough, as a frame with no rows still has its
    // value column. The labels are copied from the case because the series is moved into the
    // builder.
    SeriesColumns series;
    series.Labels = c.labels;
    auto frame = buildMetricFrame(q, std::move(series), "m", "Count", kVM, c.resource_name, {}, "", data::DataLink{});
    ASSERT_TRUE(frame) << c.name;
    const data::Field& value = *(*frame)->Fields[1];
    ASSERT_TRUE(value.Labels) << c.name;
    EXPECT_EQ(*value.Labels, want) << c.name;
    EXPECT_FALSE((*frame)->Fields[0]->Labels) << c.name << ": the time column has no labels";
  }
}

}  // namespace
}  // namespace kv::azmon::metrics
