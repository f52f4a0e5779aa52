// The data links of trace frames: which fields get which links, and the
// query models that the internal links carry.
#include "azuremonitor/loganalytics/trace_links.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "azuremonitor/route_names.h"
#include "sdk/data/field.h"

namespace kv::azmon::loganalytics {
namespace {

namespace data = sdk::data;

// Checks the links that addTraceDataLinks puts on the fields of a frame, given a query and the
// details of the datasource. The helpers build these inputs: spanFrame the frame, traceQuery the
// query with its model as JSON text, and info the datasource. The call changes the frame in place
// and returns a status, so the tests assert the status first and then read the links from the
// Config of each field. Links pile up on a frame, so every call gets a frame of its own.
constexpr char kWeb[] = "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Insights/components/web";
// Its letter case differs from kWeb in places. The tests compare both paths as they stand, so the
// case must pass through unchanged.
constexpr char kApi[] = "/subscriptions/s1/resourcegroups/rg/providers/microsoft.insights/components/api";

// The URL has no slash at its end; the portal link adds "/#view" to it. The UID and the name must
// reappear in the internal links.
DatasourceInfo info() {
  DatasourceInfo ds;
  ds.Routes[kAzurePortal].URL = "https://portal.azure.com";
  ds.DatasourceUID = "az-uid";
  ds.DatasourceName = "Azure Prod";
  return ds;
}

std::shared_ptr<data::Frame> spanFrame() {
  std::vector<std::shared_ptr<data::Field>> fields;
  // The order matters, since the tests address the fields by index and the first one gets an extra
  // link.
  for (const char* name : {"startTime", "traceID", "parentSpanID"}) {
    fields.push_back(data::NewField(name, std::nullopt, std::vector<std::optional<std::string>>{"x"}));
  }
  return std::make_shared<data::Frame>("", std::move(fields));
}

// The model is stored as raw text and not parsed here, which lets a test pass in broken JSON.
types::AzureLogAnalyticsQuery traceQuery(const std::string& format, const std::string& model_json) {
  types::AzureLogAnalyticsQuery q;
  q.RefID = "A";
  q.QueryType = "Azure Traces";
  q.ResultFormat = format;
  q.JSON = model_json;
  q.Resources = {kWeb, kApi};
  // Three different texts, so a link that carries the wrong query is noticed.
  q.TraceExploreQuery = "explore trace";
  q.TraceParentExploreQuery = "explore parent";
  q.TraceLogsExploreQuery = "explore logs";
  return q;
}

// The format, resources and query are values that the links must replace; the trace types and the
// datasource are ones they must keep.
constexpr char kModel[] =
    R"({"refId":"A","queryType":"Azure Traces","azureTraces":{"resultFormat":"table","resources":[")" "/x" R"("],)"
    R"("traceTypes":["requests"],"query":"old"},"datasource":{"uid":"az-uid"}})";

std::vector<std::string> titles(const data::Field& f) {
  std::vector<std::string> out;
  // A field without a config gives an empty list, the same as a config without links.
  if (f.Config) {
    for (const auto& l : f.Config->Links) out.push_back(l.Title);
  }
  return out;
}

TEST(TraceLinksTest, LinkSetPerFormat) {
  const std::vector<std::string> table_links = {"Explore Trace: ${__data.fields.traceID}",
                                                "Explore Parent Span: ${__data.fields.parentSpanID}",
                                                "Explore Trace in Azure Portal"};
  std::vector<std::string> first_table = table_links;
  // The logs link belongs to the first field alone and comes after the three that all fields
  // share.
  first_table.push_back("Explore Trace Logs");
  struct Case {
    std::string format;
    std::vector<std::string> first;
    std::vector<std::string> others;
  };
  for (const Case& c : std::vector<Case>{{"table", first_table, table_links}, {"trace", {"Explore Trace Logs"}, {}}}) {
    SCOPED_TRACE(c.format);
    auto frame = spanFrame();
    ASSERT_TRUE(addTraceDataLinks(*frame, traceQuery(c.format, kModel), info()));
    EXPECT_EQ(titles(*frame->Fields[0]), c.first);
    EXPECT_EQ(titles(*frame->Fields[1]), c.others);
    EXPECT_EQ(titles(*frame->Fields[2]), c.others);
  }
}

TEST(TraceLinksTest, InternalLinksCarryTheirQueries) {
  auto frame = spanFrame();
  ASSERT_TRUE(addTraceDataLinks(*frame, traceQuery("table", kModel), info()));
  // Refers into the frame, which has to outlive it.
  const auto& links = frame->Fields[0]->Config->Links;
  ASSERT_EQ(links.size(), 4u);

  // Index 2 is missing because the portal link is an outside one, with a URL and no internal
  // query.
  for (size_t i : {0, 1, 3}) {
    ASSERT_TRUE(links[i].Internal) << i;
    EXPECT_EQ(links[i].Internal->DatasourceUID, "az-uid");
    EXPECT_EQ(links[i].Internal->DatasourceName, "Azure Prod");
    EXPECT_EQ(links[i].URL, "");
  }
  const nlohmann::json trace = nlohmann::json::parse(links[0].Internal->Query.dump());
  EXPECT_EQ(trace["queryType"], "Azure Traces");
  EXPECT_EQ(trace["refId"], "A");
  EXPECT_EQ(trace["datasource"]["uid"], "az-uid");
  // The model said "table" and "old"; both are replaced, since the link opens a single trace with
  // its own query.
  EXPECT_EQ(trace["azureTraces"]["resultFormat"], "trace");
  EXPECT_EQ(trace["azureTraces"]["query"], "explore trace");
  // Without an operation id in the model, a placeholder for the trace id of the clicked row is
  // used.
  EXPECT_EQ(trace["azureTraces"]["operationId"], "${__data.fields.traceID}");
  EXPECT_EQ(trace["azureTraces"]["resources"], nlohmann::json({kWeb, kApi}));
  EXPECT_EQ(trace["azureTraces"]["traceTypes"], nlohmann::json({"requests"}));

  const nlohmann::json parent = nlohmann::json::parse(links[1].Internal->Query.dump());
  EXPECT_EQ(parent["azureTraces"]["query"], "explore parent");
  EXPECT_EQ(parent["azureTraces"]["resultFormat"], "trace");

  EXPECT_TRUE(links[2].TargetBlank);
  EXPECT_FALSE(links[2].Internal);
  // The fixed parts are percent-encoded JSON, where %7B%22 stands for {". The placeholders stay
  // unencoded so that they can still be filled in; the resource one asks for encoding itself.
  EXPECT_EQ(links[2].URL,
            "https://portal.azure.com/#view/AppInsightsExtension/DetailsV2Blade/ComponentId~/"
            "%7B%22ResourceId%22:%22${__data.fields.resource:percentencode}%22%7D/DataModel~/"
            "%7B%22eventId%22%3A%22${__data.fields.itemId}%22%2C%22timestamp%22%3A%22${__data.fields.startTime}%22%2C"
            "%22eventTable%22%3A%22${__data.fields.itemType}%22%7D");

  const nlohmann::json logs = nlohmann::json::parse(links[3].Internal->Query.dump());
  // The whole object is compared, so any extra member would fail. Of the two resources, just the
  // first is passed on.
  EXPECT_EQ(logs, nlohmann::json::parse(R"({"refId":"","queryType":"Azure Log Analytics",
      "azureLogAnalytics":{"query":"explore logs","resources":[")" + std::string(kWeb) + R"("]}})"));
}

TEST(TraceLinksTest, ModelOperationAndResourcesWin) {
  auto frame = spanFrame();
  auto q = traceQuery("trace", R"({"azureTraces":{"operationId":"op-7","resources":["/m/1","/m/2"]}})");
  // With the list of the query empty, the resources of the model are used. When it is filled, as
  // in the test above, it replaces them.
  q.Resources.clear();
  ASSERT_TRUE(addTraceDataLinks(*frame, q, info()));
  // In trace format only the logs link exists; check the trace model via table.
  q.ResultFormat = "table";
  auto table = spanFrame();
  ASSERT_TRUE(addTraceDataLinks(*table, q, info()));
  const nlohmann::json trace = nlohmann::json::parse(table->Fields[1]->Config->Links[0].Internal->Query.dump());
  EXPECT_EQ(trace["azureTraces"]["operationId"], "op-7");
  EXPECT_EQ(trace["azureTraces"]["resources"], nlohmann::json({"/m/1", "/m/2"}));
  const nlohmann::json logs = nlohmann::json::parse(frame->Fields[0]->Config->Links[0].Internal->Query.dump());
  EXPECT_EQ(logs["azureLogAnalytics"]["resources"], nlohmann::json({"/m/1"}));
}

TEST(TraceLinksTest, SharedConfigsAndFaults) {
  // Two fields sharing one config keep their own links.
  auto frame = spanFrame();
  auto shared = std::make_shared<data::FieldConfig>();
  shared->Unit = "ms";
  // Both fields point to one config. Adding the link in place would show it on the second field
  // too, so the first field needs its own copy, with the unit carried over.
  frame->Fields[0]->Config = shared;
  frame->Fields[1]->Config = shared;
  ASSERT_TRUE(addTraceDataLinks(*frame, traceQuery("trace", kModel), info()));
  EXPECT_EQ(frame->Fields[0]->Config->Links.size(), 1u);
  EXPECT_EQ(frame->Fields[0]->Config->Unit, "ms");
  EXPECT_TRUE(frame->Fields[1]->Config->Links.empty());
  EXPECT_TRUE(shared->Links.empty());

  // A frame without fields has nowhere to put links, which counts as success.
  data::Frame empty;
  EXPECT_TRUE(addTraceDataLinks(empty, traceQuery("table", kModel), info()));

  auto no_resources = traceQuery("table", R"({"azureTraces":{}})");
  // Now neither the query nor the model names a resource, and the call fails instead of building a
  // link without one.
  no_resources.Resources.clear();
  auto st = addTraceDataLinks(*spanFrame(), no_resources, info());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no resources specified for Azure traces data link");

  EXPECT_FALSE(addTraceDataLinks(*spanFrame(), traceQuery("table", "{not json"), info()));
}

}  // namespace
}  // namespace kv::azmon::loganalytics
