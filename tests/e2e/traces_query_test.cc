// Application Insights traces from the host through the real executable to
// a fake Application Insights: the components asked, the span frames read
// back by an independent Arrow reader, their tag lists and their links.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/app_insights.h"
#include "fakeazure/log_analytics.h"
#include "tests/support/arrow_reader.h"

namespace {

using nlohmann::json;

// SetUp puts this subscription ID in the data source settings, and it is repeated inside kWeb and
// kPayments. The three must change together, because the span seek test expects its lookup under
// this subscription.
constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";
constexpr char kOperation[] = "0af7651916cd43dd8448eb211c80319c";
// Mixed case here and lower case in kPayments is deliberate test data. The strings are compared
// exactly, both in request paths and inside the query text, so the case of each is part of what
// the tests check.
constexpr char kWeb[] =
    "/subscriptions/9f8e7d6c-5b4a-4321-9876-0123456789ab/resourceGroups/rg-shop/providers/Microsoft.Insights/"
    "components/shop-web";
constexpr char kPayments[] =
    "/subscriptions/9f8e7d6c-5b4a-4321-9876-0123456789ab/resourcegroups/rg-shop/providers/microsoft.insights/"
    "components/shop-payments";

// The list is an array of [key, value] pairs, searched in order, so the first match wins. A
// missing key gives the marker "(absent)" instead of failing; linkTitles relies on it, while a
// caller that parses the result as JSON gets a parse exception.
std::string metadata(const json& list, const std::string& key) {
  for (const auto& entry : list) {
    if (entry[0] == key) return entry[1].get<std::string>();
  }
  return "(absent)";
}

// The links sit in JSON text stored as one metadata value, hence the second parse. A field without
// "config", or a config without "links", gives an empty list, so the tests can compare every case
// with a plain vector.
std::vector<std::string> linkTitles(const json& field) {
  std::vector<std::string> out;
  const std::string config = metadata(field["metadata"], "config");
  if (config == "(absent)") return out;
  for (const auto& link : json::parse(config).value("links", json::array())) out.push_back(link["title"]);
  return out;
}

// Puts two fakes on the base fixture's server: one answers the log queries, the other tells which
// components hold an operation. Each test then sends a query with Run and reads both the answer
// and the requests the server recorded.
class TracesQuery : public e2e::AzurePluginSession {
 protected:
  void SetUp() override {
    // The base set-up must come first, since the lines below use server_ and session_.
    e2e::AzurePluginSession::SetUp();
    logs_ = std::make_unique<kv::fakeazure::LogAnalytics>(*server_);
    ASSERT_TRUE(logs_->SetAnswerFixture("union isfuzzy=true", "appinsights/checkout_trace.json"));
    transactions_ = std::make_unique<kv::fakeazure::AppInsightsTransactions>(*server_);
    // The operation spans two components. This is what makes a query for shop-web alone reach into
    // shop-payments as well.
    transactions_->SetTransaction(kOperation, {std::string(kWeb), kPayments});
    (*session_->plugin_context.mutable_korvaneconfig())["KV_INSTANCE_FEATURE_TOGGLES_ENABLE"] =
        "azureMonitorPrometheusExemplars";
    auto* ds = session_->plugin_context.mutable_datasourceinstancesettings();
    json settings = json::parse(ds->jsondata());
    settings["subscriptionId"] = kSub;
    // The settings are parsed, extended and written back, so what the base fixture put there stays
    // in place.
    ds->set_jsondata(settings.dump());
  }

  // Sends one query under the refID "A" for a fixed hour and returns the whole response. The type
  // goes both into the message field and into the query's JSON; `traces` becomes the "azureTraces"
  // member.
  pluginv2::QueryDataResponse Run(const std::string& type, const json& traces) {
    pluginv2::QueryDataRequest req;
    req.set_format(pluginv2::ARROW);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_querytype(type);
    q->set_intervalms(60000);
    q->set_maxdatapoints(1000);
    q->mutable_timerange()->set_fromepochms(1714557600000);  // 2024-05-01T10:00:00Z
    q->mutable_timerange()->set_toepochms(1714561200000);    // 2024-05-01T11:00:00Z
    q->set_json(json{{"refId", "A"}, {"queryType", type}, {"azureTraces", traces}}.dump());
    auto resp = session_->QueryData(std::move(req));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failed call the caller gets an empty response with no "A"
    // in it.
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : pluginv2::QueryDataResponse();
  }

  std::unique_ptr<kv::fakeazure::LogAnalytics> logs_;
  std::unique_ptr<kv::fakeazure::AppInsightsTransactions> transactions_;
};

// Follows a query that names one component and one operation: correlation lookup, the query sent,
// then the frame that comes back.
TEST_F(TracesQuery, OneTraceAcrossComponentsInTraceFormat) {
  auto resp = Run("Azure Traces", {{"resources", {kWeb}}, {"operationId", kOperation}, {"resultFormat", "trace"}});
  ASSERT_TRUE(resp.responses().contains("A"));
  const auto& a = resp.responses().at("A");
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(a.frames_size(), 1);

  // The correlation lookup on the resource manager, then one query to the
  // component that unions the other component's tables.
  auto lookups = server_->RequestsTo(std::string(kWeb) + "/providers/microsoft.insights/transactions/" + kOperation);
  // Exactly one lookup, made under the component named in the query. The span seek test expects it
  // under the subscription instead.
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].Param("api-version"), "2019-10-17-preview");
  auto sent = server_->RequestsTo("/v1/apps/shop-web/query");
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  // Only the component asked is listed as an application. The other one is reached through the
  // app('...') terms in the query text.
  EXPECT_EQ(body["applications"], json({kWeb}));
  EXPECT_EQ(body["query_datetimescope_column"], "timestamp");
  // Derived from the range in Run: 1714557600000 ms is 10:00:00Z, and 3600000 ms more is
  // 11:00:00Z.
  EXPECT_EQ(body["timespan"], "2024-05-01T10:00:00Z/2024-05-01T11:00:00Z");
  const std::string kql = body["query"];
  // The asked component's tables come first without a prefix, then the same tables of
  // shop-payments, each through app('...'). The match stops after the first prefixed table, which
  // is enough to show the join.
  EXPECT_NE(kql.find("union isfuzzy=true availabilityResults,customEvents,dependencies,exceptions,pageViews,requests,"
                     "app('" + std::string(kPayments) + "').availabilityResults,"),
            std::string::npos)
      << kql;
  // The leading comma makes this match a table in the union list and not the word elsewhere in the
  // query. The traces table is left to the logs link checked below.
  EXPECT_EQ(kql.find(",traces"), std::string::npos) << kql;
  EXPECT_NE(kql.find(std::string("operation_Id == '") + kOperation + "'"), std::string::npos);

  auto doc = kv::test::ReadArrowIndependently(a.frames(0));
  ASSERT_TRUE(doc) << doc.error().Message();
  // The "meta" entry is JSON text inside a string value, so it needs its own parse after the
  // frame's.
  const json meta = json::parse(metadata((*doc)["schema"]["metadata"], "meta"));
  EXPECT_EQ(meta["preferredVisualisationType"], "trace");
  const json& fields = (*doc)["schema"]["fields"];
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f["name"]);
  // The order matters as much as the names: the checks below address columns by position, with 1
  // for itemType, 8 for serviceTags and 9 for tags.
  EXPECT_EQ(names, (std::vector<std::string>{"startTime", "itemType", "serviceName", "duration", "traceID", "spanID",
                                             "parentSpanID", "operationName", "serviceTags", "tags", "itemId",
                                             "resource"}));
  EXPECT_EQ((*doc)["numRows"], 5);
  EXPECT_EQ(fields[8]["type"], "Binary");
  EXPECT_EQ(fields[9]["type"], "Binary");
  const json& columns = (*doc)["columns"];
  // Both sides are parsed, so the order of members inside an object is ignored here while the
  // order of the array elements still counts.
  EXPECT_EQ(json::parse(columns[8]["values"][0].get<std::string>()),
            json::parse(R"([{"value":"shop-web-7f9c","key":"cloud_RoleInstance"},)"
                        R"({"value":"shop-web","key":"cloud_RoleName"}])"));
  // Null and empty members are left out; the rest sorted by key, value first.
  const std::string tags = columns[9]["values"][0];
  EXPECT_EQ(json::parse(tags), json::parse(R"([{"value":"Amsterdam","key":"client_City"},{"value":1,"key":"itemCount"},)"
                                           R"({"value":"250ms-500ms","key":"performanceBucket"},)"
                                           R"({"value":"200","key":"resultCode"},{"value":"True","key":"success"},)"
                                           R"({"value":"https://shop.example/checkout","key":"url"}])"));
  // The parsed comparison above cannot see member order, so the raw text is checked too: "value"
  // has to be written before "key".
  EXPECT_TRUE(tags.starts_with(R"([{"value":"Amsterdam","key":"client_City"})")) << tags;
  // One entry for each of the five rows, in row order.
  EXPECT_EQ(columns[1]["values"], json({"request", "dependency", "dependency", "request", "exception"}));

  // In trace format only the logs link, on the first field.
  EXPECT_EQ(linkTitles(fields[0]), std::vector<std::string>{"Explore Trace Logs"});
  // Starts at 1 because field 0 is the one that carries the logs link.
  for (size_t i = 1; i < fields.size(); ++i) EXPECT_TRUE(linkTitles(fields[i]).empty()) << i;
  const json logs_link = json::parse(metadata(fields[0]["metadata"], "config"))["links"][0];
  EXPECT_EQ(logs_link["internal"]["datasourceUid"], "e2e-azmon");
  EXPECT_EQ(logs_link["internal"]["datasourceName"], "Azure Monitor e2e");
  EXPECT_EQ(logs_link["internal"]["query"]["queryType"], "Azure Log Analytics");
  EXPECT_EQ(logs_link["internal"]["query"]["azureLogAnalytics"]["resources"], json({kWeb}));
  const std::string logs_kql = logs_link["internal"]["query"]["azureLogAnalytics"]["query"];
  // This query differs from the one sent above: it starts from `union *`, puts a line break after
  // each term, and quotes the operation ID with double quotes where the other uses single ones.
  EXPECT_TRUE(logs_kql.starts_with("union *,\napp('" + std::string(kPayments) + "').availabilityResults,\n"))
      << logs_kql;
  EXPECT_TRUE(logs_kql.ends_with(std::string("| where operation_Id == \"") + kOperation + "\"")) << logs_kql;
}

// Without an operation ID the answer is a list of spans from many possible traces, so each row
// needs links that open its own trace.
TEST_F(TracesQuery, SpanListLinksOpenTheClickedTrace) {
  auto resp = Run("Azure Traces", {{"resources", {kWeb}}, {"traceTypes", {"requests", "dependencies", "exceptions"}}});
  const auto& a = resp.responses().at("A");
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(a.frames_size(), 1);
  // No operation is named, so there is nothing to correlate and no lookup may be sent, even though
  // the fake could answer one for kOperation.
  EXPECT_TRUE(server_->RequestsTo(std::string(kWeb) + "/providers/microsoft.insights/transactions/" + kOperation)
                  .empty());
  auto doc = kv::test::ReadArrowIndependently(a.frames(0));
  ASSERT_TRUE(doc) << doc.error().Message();
  const json& fields = (*doc)["schema"]["fields"];
  // The ${...} parts must arrive unexpanded. They are filled in per row when a link is clicked, so
  // the plugin has to pass them through as plain text.
  const std::vector<std::string> table_links = {"Explore Trace: ${__data.fields.traceID}",
                                                "Explore Parent Span: ${__data.fields.parentSpanID}",
                                                "Explore Trace in Azure Portal"};
  std::vector<std::string> first = table_links;
  first.push_back("Explore Trace Logs");
  // The first field has the three table links followed by the logs link, four in all; the last
  // field has just the three.
  EXPECT_EQ(linkTitles(fields[0]), first);
  EXPECT_EQ(linkTitles(fields[11]), table_links);
  // Field 3 stands for a field between the first and the last. Its links keep the order of
  // table_links: 0 opens the trace, 1 the parent span, 2 the portal.
  const json links = json::parse(metadata(fields[3]["metadata"], "config"))["links"];
  const json trace = links[0]["internal"]["query"];
  EXPECT_EQ(trace["queryType"], "Azure Traces");
  EXPECT_EQ(trace["azureTraces"]["resultFormat"], "trace");
  // The placeholder takes the place of a real ID both here and in the filter of the query text, so
  // the two agree once it is filled in.
  EXPECT_EQ(trace["azureTraces"]["operationId"], "${__data.fields.traceID}");
  EXPECT_NE(trace["azureTraces"]["query"].get<std::string>().find("operation_Id == '${__data.fields.traceID}'"),
            std::string::npos);
  // The parent link filters on operation_ParentId where the trace link filters on operation_Id.
  EXPECT_NE(links[1]["internal"]["query"]["azureTraces"]["query"].get<std::string>().find(
                "operation_ParentId == '${__data.fields.parentSpanID}'"),
            std::string::npos);
  // Only the end is compared, which leaves the portal's address open. The arguments are
  // percent-encoded JSON, and the resource placeholder asks for percent-encoding itself because a
  // resource ID contains slashes.
  EXPECT_TRUE(links[2]["url"].get<std::string>().ends_with(
      "/#view/AppInsightsExtension/DetailsV2Blade/ComponentId~/%7B%22ResourceId%22:%22${__data.fields.resource:"
      "percentencode}%22%7D/DataModel~/%7B%22eventId%22%3A%22${__data.fields.itemId}%22%2C%22timestamp%22%3A%22${__"
      "data.fields.startTime}%22%2C%22eventTable%22%3A%22${__data.fields.itemType}%22%7D"));
}

// Only an operation ID is given, with no resources, so the component to ask must come from the
// lookup.
TEST_F(TracesQuery, SpanSeekFindsTheComponentsOfTheOperation) {
  auto resp = Run("spanseek", {{"operationId", kOperation}, {"resultFormat", "trace"}});
  const auto& a = resp.responses().at("A");
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(a.frames_size(), 1);
  // The query names no subscription; the one in this path is the subscriptionId that SetUp wrote
  // into the settings.
  EXPECT_EQ(server_->RequestsTo(std::string("/subscriptions/") + kSub + "/providers/microsoft.insights/transactions/" +
                                kOperation)
                .size(),
            1u);
  // The first component (sorted, lowercased) is the one asked.
  auto sent = server_->RequestsTo(std::string("/v1") + kPayments + "/query");
  // "shop-payments" sorts before "shop-web", so it is asked although SetUp lists it second. The
  // path is /v1 followed by the full resource ID, unlike /v1/apps/shop-web/query in the first
  // test.
  ASSERT_EQ(sent.size(), 1u);

  // The fake was given no transaction under this ID, so the lookup finds no component.
  resp = Run("spanseek", {{"operationId", "not-indexed"}});
  const auto& b = resp.responses().at("A");
  // The failure is reported inside the answer for "A" while the call itself succeeds, as Run
  // expects. The message gathers a prefix from each step, ending in advice to the user.
  EXPECT_EQ(b.error(),
            "failed to build azure application insights query: failed to retrieve correlation resources for operation "
            "ID - not-indexed: requested trace not found by Application Insights indexing. Select the relevant "
            "Application Insights resource to search for the Operation ID directly");
  EXPECT_EQ(b.errorsource(), "downstream");
}

}  // namespace
