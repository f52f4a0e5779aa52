// Building traces and trace-exemplar queries: components, API path, the
// generated query and its link queries, and the lookups behind them.
#include "azuremonitor/loganalytics/traces_query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "azuremonitor/loganalytics/traces_kql.h"
#include "sdk/log/logger.h"
#include "tests/azuremonitor/loganalytics/fake_monitor_service.h"

namespace kv::azmon::loganalytics {
namespace {

namespace backend = sdk::backend;

// Mixed case on purpose. The tests expect this spelling to survive in Resources, in the API path
// and in the lookup path, while IDs inside app() are lowercase.
constexpr char kWeb[] = "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Insights/components/Web";
constexpr char kApi[] = "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Insights/components/Api";

// Builds the lowercase form, so component("api") is what kApi must turn into inside app(). The
// name is appended as given and has to be lowercase already.
std::string component(const std::string& name) {
  return "/subscriptions/s1/resourcegroups/rg/providers/microsoft.insights/components/" + name;
}

// Puts the type into both the query and its JSON model, with the traces part under "azureTraces".
// The range runs from 1714557600 to 1714559400, which is 1800 seconds or 30 minutes. Passing {}
// for the traces makes that member null, not an empty object.
backend::DataQuery tracesQuery(const nlohmann::json& traces, const std::string& type = "Azure Traces") {
  backend::DataQuery q;
  q.RefID = "A";
  q.QueryType = type;
  q.TimeRange.From = backend::Time(std::chrono::seconds(1714557600));
  q.TimeRange.To = backend::Time(std::chrono::seconds(1714559400));
  q.JSON = nlohmann::json{{"refId", "A"}, {"queryType", type}, {"azureTraces", traces}}.dump();
  return q;
}

// A new fixture is made for each test, so transactions, settings and recorded requests never carry
// over from one test to the next.
class TracesQueryTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs against a fake
  // that did not start.
  void SetUp() override { ASSERT_TRUE(fake_.ok()); }

  // Reads fake_.info() at the time of the call, so a test that changes the settings must do so
  // before it builds.
  Result<types::AzureLogAnalyticsQuery> build(const backend::DataQuery& q) {
    return buildAppInsightsQuery(Context::Background(), q, fake_.info(), app_insights_, sdk::log::Logger());
  }

  testing::FakeMonitorService fake_;
  // The (?i) lets one pattern match both the Microsoft.Insights spelling of kWeb and the lowercase
  // one of component().
  RE2 app_insights_{"(?i)providers/microsoft.insights/components"};
};

// The plainest case: with no operation ID nothing has to be looked up, and the link queries carry
// placeholders instead of an ID.
TEST_F(TracesQueryTest, OneComponentWithoutOperation) {
  const auto q = tracesQuery({{"resources", {kWeb}}, {"traceTypes", {"requests"}}});
  auto built = build(q);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->RefID, "A");
  EXPECT_EQ(built->QueryType, "Azure Traces");
  // The model names no format, so "table" is the default.
  EXPECT_EQ(built->ResultFormat, "table");
  // For a component, only the last segment of the resource ID goes into the path, with its case
  // kept.
  EXPECT_EQ(built->URL, "v1/apps/Web/query");
  EXPECT_TRUE(built->AppInsightsQuery);
  EXPECT_TRUE(built->DashboardTime);
  EXPECT_EQ(built->TimeColumn, "timestamp");
  EXPECT_FALSE(built->BasicLogs);
  EXPECT_EQ(built->Resources, std::vector<std::string>{kWeb});
  EXPECT_EQ(built->JSON, q.JSON);
  EXPECT_EQ(built->TimeRange.From, q.TimeRange.From);

  const std::vector<std::string> types = {"requests"};
  // An empty list rather than a null pointer, to say that there are no other components.
  const std::vector<std::string> none;
  // The expected text comes from the same builder, so this checks which options are passed on. The
  // wording of the KQL is covered by the tests of buildTracesQuery.
  EXPECT_EQ(built->Query, buildTracesQuery({.TraceTypes = &types, .ResultFormat = "table", .OtherResources = &none}));
  // Differs from the main query only in its operation: the placeholder stands where a real ID
  // would be.
  EXPECT_EQ(built->TraceExploreQuery, buildTracesQuery({.OperationID = "${__data.fields.traceID}",
                                                        .TraceTypes = &types,
                                                        .ResultFormat = "table",
                                                        .OtherResources = &none}));
  // The search runs on into "| extend duration", which proves that the parent clause is the last
  // one before the shared part.
  EXPECT_NE(built->TraceParentExploreQuery.find(
                "| where (operation_ParentId != '' and operation_ParentId == '${__data.fields.parentSpanID}')"
                "| extend duration"),
            std::string::npos)
      << built->TraceParentExploreQuery;
  EXPECT_NE(built->TraceParentExploreQuery.find("operation_Id == '${__data.fields.traceID}'"), std::string::npos);
  EXPECT_EQ(built->TraceLogsExploreQuery, buildTracesLogsQuery("${__data.fields.traceID}", {}));
  // Without an operation ID the build must not send any request.
  EXPECT_TRUE(fake_.server().Requests().empty());
}

// The first resource gives the API path and the rest go into app(). The second kWeb stays in
// Resources but adds nothing to the query: the pipe right after the api table shows that no app()
// for web follows.
TEST_F(TracesQueryTest, OtherComponentsAreLowercasedAndSorted) {
  auto built = build(tracesQuery({{"resources", {kWeb, kApi, std::string(kWeb)}}, {"traceTypes", {"traces"}}}));
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->URL, "v1/apps/Web/query");
  EXPECT_EQ(built->Resources, (std::vector<std::string>{kWeb, kApi, kWeb}));
  EXPECT_NE(built->Query.find("union isfuzzy=true traces,app('" + component("api") + "').traces|"), std::string::npos)
      << built->Query;
}

// The lookup returns web, queue and api. The lowercase web is recognized as kWeb and not repeated,
// and the other two are added in sorted order, api before queue. Resources still holds just the
// component from the model, so the found ones show up only in the query texts.
TEST_F(TracesQueryTest, OperationAddsTheCorrelatedComponents) {
  fake_.transactions().SetTransaction("op-1", {component("web"), component("queue"), component("api")});
  auto built = build(tracesQuery(
      {{"resources", {kWeb}}, {"operationId", "op-1"}, {"resultFormat", "trace"}, {"traceTypes", {"requests"}}}));
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->ResultFormat, "trace");
  EXPECT_EQ(built->Resources, std::vector<std::string>{kWeb});
  EXPECT_NE(built->Query.find("requests,app('" + component("api") + "').requests,app('" + component("queue") +
                              "').requests| where (operation_Id != '' and operation_Id == 'op-1')"),
            std::string::npos)
      << built->Query;
  // The operation is already known, so the explore link needs no placeholder and equals the main
  // query. Only the parent span below remains a placeholder.
  EXPECT_EQ(built->TraceExploreQuery, built->Query);
  EXPECT_NE(built->TraceParentExploreQuery.find("operation_ParentId == '${__data.fields.parentSpanID}'"),
            std::string::npos);
  EXPECT_EQ(built->TraceLogsExploreQuery, buildTracesLogsQuery("op-1", {component("api"), component("queue")}));
  // Three components come on two pages.
  ASSERT_EQ(fake_.server().Requests().size(), 2u);
  // The lookup starts from the first resource in its original case. The ASSERT on the count before
  // it keeps the index in range.
  EXPECT_EQ(fake_.server().Requests()[0].path, std::string(kWeb) + "/providers/microsoft.insights/transactions/op-1");
}

// A missing resource list or an undecodable model carries no error source, while failures around
// the correlation lookup count as downstream, including IDs and paths that are rejected as
// invalid.
TEST_F(TracesQueryTest, Failures) {
  struct Case {
    const char* name;
    backend::DataQuery query;
    // Compared as a prefix, because the decode error goes on with text from the JSON parser.
    std::string want_error;
    // kNone stands for an error chain in which no source was found.
    ErrorSource want_source;
  };
  // Only the JSON is replaced, so the query is otherwise well formed and the failure can come from
  // nothing but the string where a list belongs.
  backend::DataQuery bad_json = tracesQuery({});
  bad_json.JSON = R"({"azureTraces":{"resources":"not a list"}})";
  const std::vector<Case> cases = {
      {"no resources", tracesQuery({{"traceTypes", {"requests"}}}), "no resources specified for Azure traces query",
       ErrorSource::kNone},
      {"bad model", bad_json, "failed to decode the Azure Traces query object from JSON: ", ErrorSource::kNone},
      {"not indexed", tracesQuery({{"resources", {kWeb}}, {"operationId", "unknown-op"}}),
       "failed to retrieve correlation resources for operation ID - unknown-op: requested trace not found by "
       "Application Insights indexing. Select the relevant Application Insights resource to search for the "
       "Operation ID directly",
       ErrorSource::kDownstream},
      {"operation with a slash", tracesQuery({{"resources", {kWeb}}, {"operationId", "a/b"}}),
       "failed to retrieve correlation resources for operation ID - a/b: invalid operation ID",
       ErrorSource::kDownstream},
      {"dot-dot resource", tracesQuery({{"resources", {"/subscriptions/s1/../x"}}, {"operationId", "op"}}),
       "failed to retrieve correlation resources for operation ID - op: invalid Azure resource path",
       ErrorSource::kDownstream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(c.query);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().Message().starts_with(c.want_error)) << built.error().Message();
    EXPECT_EQ(SourceInChain(built.error()).value_or(ErrorSource::kNone), c.want_source);
  }
}

// A "spanseek" query takes its components from the lookup and not from the model, so "/ignored"
// must not turn up anywhere.
TEST_F(TracesQueryTest, SpanSeekSearchesTheDefaultSubscription) {
  fake_.info().Settings.SubscriptionId = "sub-9";
  fake_.transactions().SetTransaction("op-2", {component("web"), component("api")});
  auto built = build(tracesQuery({{"operationId", "op-2"}, {"resources", {"/ignored"}}}, "spanseek"));
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->QueryType, "spanseek");
  // The lookup gave web first, yet api leads after sorting, and the first entry decides the API
  // path below.
  EXPECT_EQ(built->Resources, (std::vector<std::string>{component("api"), component("web")}));
  // The component decision was made on the subscription.
  EXPECT_FALSE(built->AppInsightsQuery);
  // As this does not count as a component query, the path holds the whole resource ID instead of
  // the short v1/apps form.
  EXPECT_EQ(built->URL, "v1" + component("api") + "/query");
  EXPECT_NE(built->Query.find("app('" + component("web") + "')"), std::string::npos);
  // Two components fit on one page, unlike the three in the test above.
  ASSERT_EQ(fake_.server().Requests().size(), 1u);
  EXPECT_EQ(fake_.server().Requests()[0].path, "/subscriptions/sub-9/providers/microsoft.insights/transactions/op-2");

  // The trace is known here but lists no component, which gives a different error from an ID that
  // the index does not have.
  fake_.transactions().SetTransaction("op-lonely", {});
  built = build(tracesQuery({{"operationId", "op-lonely"}}, "spanseek"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "no correlation resources found for trace exemplar query with operation ID: op-lonely");

  // Without an operation ID the message is the same and simply ends after the colon.
  built = build(tracesQuery({}, "spanseek"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "no correlation resources found for trace exemplar query with operation ID: ");
}

TEST_F(TracesQueryTest, SpanSeekWithoutSubscription) {
  // No subscription setting: the subscriptions list of the fake is empty.
  fake_.server().Route("GET", "/+subscriptions/?", [](fakeazure::Call& c) {
    // A reply of 200 with an empty list is a successful call, so the error must come from finding
    // no entry and not from the HTTP status.
    fakeazure::ReplyJSON(c.res, 200, R"({"value":[]})");
  });
  // op-2 has no transaction in this test, but that does not matter: the build fails at the
  // subscription, before it would look the operation up.
  auto built = build(tracesQuery({{"operationId", "op-2"}}, "spanseek"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "failed to retrieve subscription for trace exemplars query: no subscriptions were found");
  EXPECT_EQ(SourceInChain(built.error()), ErrorSource::kDownstream);
}

}  // namespace
}  // namespace kv::azmon::loganalytics
