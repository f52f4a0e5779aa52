// Answers nested far deeper than any walk over them could recurse, through
// the real executable: each fails only its own query (or resource call) with
// the one nesting error, the other query of the call and a query of another
// datasource answer as usual, and the process lives on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/app_insights.h"
#include "fakeazure/log_analytics.h"
#include "fakeazure/logs_metadata.h"
#include "fakeazure/resource_graph.h"

namespace {

using nlohmann::json;

// Compared character for character with a query's error, and behind a prefix with the error of the
// metadata call, so rewording it in the plugin fails both tests.
constexpr char kNestingError[] = "JSON value nested deeper than 1000 levels";
// 200 times the limit named in the error, so deepList() yields 400,000 characters.
constexpr size_t kLevels = 200000;
using e2e::kFixtureComponent;
using e2e::kFixtureSubscription;
using e2e::kFixtureWorkspace;
// SetUp registers this operation with the fake under kFixtureComponent, and trace queries name the
// same pair; the two must stay in step.
constexpr char kOperation[] = "0af7651916cd43dd8448eb211c80319c";

// kLevels lists inside one another.
std::string deepList() { return std::string(kLevels, '[') + std::string(kLevels, ']'); }

// A Log Analytics answer of one column of `type` holding `cell`.
std::string logsAnswer(const std::string& column, const std::string& type, const std::string& cell) {
  // The cell is pasted in as raw JSON, so a string cell must bring its own quotes: the cell []
  // gives "rows":[[[]]]. Joining text also spares the test from building and dumping a deeply
  // nested json value itself.
  return R"({"tables":[{"name":"PrimaryResult","columns":[{"name":")" + column + R"(","type":")" + type +
         R"("}],"rows":[[)" + cell + "]]}]}";
}

// A query of the logs, traces and Resource Graph services.
struct Query {
  std::string type;  // "Azure Log Analytics", "Azure Traces" or "Azure Resource Graph"
  std::string text;  // KQL; unused by traces
  std::string format;
};

class DeepAnswers : public e2e::AzurePluginSession {
 protected:
  // The base must run first, since the fakes attach to its server_ and the settings belong to its
  // session_. A fatal assertion there only returns from the base's SetUp, hence the check before
  // either pointer is used.
  void SetUp() override {
    e2e::AzurePluginSession::SetUp();
    if (HasFatalFailure()) return;
    logs_ = std::make_unique<kv::fakeazure::LogAnalytics>(*server_);
    graph_ = std::make_unique<kv::fakeazure::ResourceGraph>(*server_);
    metadata_ = std::make_unique<kv::fakeazure::LogsMetadata>(*server_);
    transactions_ = std::make_unique<kv::fakeazure::AppInsightsTransactions>(*server_);
    transactions_->SetTransaction(kOperation, {std::string(kFixtureComponent)});
    // The settings travel as JSON text, so they are parsed, extended and written back, which keeps
    // the cloud and credentials already in them. otherDatasource() copies this context and so gets
    // the subscription too.
    auto* ds = session_->plugin_context.mutable_datasourceinstancesettings();
    json settings = json::parse(ds->jsondata());
    settings["subscriptionId"] = kFixtureSubscription;
    ds->set_jsondata(settings.dump());
  }

  // Appends one query to the request. The type picks which object of the model is filled, and a
  // type that is neither traces nor Resource Graph is sent as a logs query.
  static void add(pluginv2::QueryDataRequest& req, const std::string& ref_id, const Query& query) {
    auto* q = req.add_queries();
    q->set_refid(ref_id);
    q->set_querytype(query.type);
    q->set_intervalms(60000);
    q->set_maxdatapoints(1000);
    // One hour at the 60,000 ms interval is 60 steps, well below the 1,000 data points allowed.
    q->mutable_timerange()->set_fromepochms(1714557600000);  // 2024-05-01T10:00:00Z
    q->mutable_timerange()->set_toepochms(1714561200000);    // 2024-05-01T11:00:00Z
    json model = {{"refId", ref_id}, {"queryType", query.type}};
    if (query.type == "Azure Traces") {
      model["azureTraces"] = {{"resources", {kFixtureComponent}}, {"operationId", kOperation}, {"resultFormat", query.format}};
    } else if (query.type == "Azure Resource Graph") {
      model["subscriptions"] = {kFixtureSubscription};
      model["azureResourceGraph"] = {{"query", query.text}, {"resultFormat", query.format}};
    } else {
      model["azureLogAnalytics"] = {{"query", query.text}, {"resources", {kFixtureWorkspace}}, {"resultFormat", query.format}};
    }
    q->set_json(model.dump());
  }

  // Sends all the queries in one call. A failed call is recorded without stopping the test,
  // because ASSERT cannot be used in a function that returns a value; the caller then gets an
  // empty response and must check contains() before at().
  pluginv2::QueryDataResponse run(const std::vector<std::pair<std::string, Query>>& queries,
                                  const pluginv2::PluginContext* context = nullptr) {
    pluginv2::QueryDataRequest req;
    req.set_format(pluginv2::ARROW);
    if (context) *req.mutable_plugincontext() = *context;
    for (const auto& [ref_id, query] : queries) add(req, ref_id, query);
    auto resp = session_->QueryData(std::move(req));
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : pluginv2::QueryDataResponse();
  }

  // A datasource of its own beside the session's.
  pluginv2::PluginContext otherDatasource() const {
    // Copying keeps the cloud, credentials and subscription, so the other datasource reaches the
    // same fake; only its ID and UID set it apart.
    pluginv2::PluginContext pc = session_->plugin_context;
    pc.mutable_datasourceinstancesettings()->set_id(4);
    pc.mutable_datasourceinstancesettings()->set_uid("e2e-azmon-other");
    return pc;
  }

  // An ordinary query, in the same call and on the other datasource alike.
  void expectOrdinaryAnswers(const pluginv2::QueryDataResponse& same_call) {
    // Callers must have sent the ordinary query as "B".
    ASSERT_TRUE(same_call.responses().contains("B"));
    EXPECT_EQ(same_call.responses().at("B").error(), "");
    EXPECT_EQ(same_call.responses().at("B").frames_size(), 1);
    const pluginv2::PluginContext other = otherDatasource();
    // This is a separate call made after the deep answer was handled, so it also shows that the
    // process is still serving.
    auto elsewhere = run({{"C", kOrdinary}}, &other);
    ASSERT_TRUE(elsewhere.responses().contains("C"));
    EXPECT_EQ(elsewhere.responses().at("C").error(), "");
    EXPECT_EQ(elsewhere.responses().at("C").frames_size(), 1);
  }

  // Its text contains none of the keys the cases pass to SetAnswer, so a deep answer is not meant
  // for it.
  const Query kOrdinary{"Azure Log Analytics", "AppEvents | take 10", "table"};
  // Members of the derived class are destroyed before those of the base, so the fakes go before
  // the server_ they were built on.
  std::unique_ptr<kv::fakeazure::LogAnalytics> logs_;
  std::unique_ptr<kv::fakeazure::ResourceGraph> graph_;
  std::unique_ptr<kv::fakeazure::LogsMetadata> metadata_;
  std::unique_ptr<kv::fakeazure::AppInsightsTransactions> transactions_;
};

TEST_F(DeepAnswers, EachFailsItsOwnQueryOnly) {
  const std::string deep = deepList();
  // A string cell whose content is JSON: the answer around it is shallow, and the depth appears
  // only when the tags' text is itself parsed. Brackets need no escaping, so only the quotes of
  // the key do.
  const std::string deep_tags = R"("{\"a\":)" + deep + R"(}")";
  struct Case {
    std::string name;
    Query query;
    std::string answer;  // served for the query's text
  };
  // Log queries each use a table name of their own, so an answer left by an earlier case does not
  // fit a later one.
  const std::vector<Case> cases = {
      {"object cell, table", {"Azure Log Analytics", "DeepTable", "table"}, logsAnswer("Properties", "object", deep)},
      {"object cell, time series",
       {"Azure Log Analytics", "DeepSeries", "time_series"},
       logsAnswer("Properties", "object", deep)},
      {"object cell, logs", {"Azure Log Analytics", "DeepLogs", "logs"}, logsAnswer("Properties", "object", deep)},
      {"real cell holding a list", {"Azure Log Analytics", "DeepReal", "table"}, logsAnswer("Cpu", "real", deep)},
      {"decimal cell holding a list",
       {"Azure Log Analytics", "DeepDecimal", "table"},
       logsAnswer("Cost", "decimal", deep)},
      {"trace tags", {"Azure Traces", "", "trace"}, logsAnswer("tags", "dynamic", deep_tags)},
      {"trace service tags", {"Azure Traces", "", "trace"}, logsAnswer("serviceTags", "dynamic", deep_tags)},
      {"Resource Graph object cell",
       {"Azure Resource Graph", "DeepResources", "table"},
       R"({"data":{"columns":[{"name":"properties","type":"object"}],"rows":[[)" + deep + "]]}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.query.type == "Azure Resource Graph") {
      graph_->SetAnswer(c.query.text, c.answer);
    } else {
      // Trace queries are told apart by the union over their components.
      logs_->SetAnswer(c.query.type == "Azure Traces" ? "union isfuzzy=true" : c.query.text, c.answer);
    }
    // Both queries share one call, so an error that spread beyond "A" would show in "B".
    auto resp = run({{"A", c.query}, {"B", kOrdinary}});
    ASSERT_TRUE(resp.responses().contains("A"));
    const auto& a = resp.responses().at("A");
    EXPECT_EQ(a.error(), kNestingError);
    EXPECT_EQ(a.errorsource(), "downstream");
    // A failed query must not hand over a partial frame beside its error.
    EXPECT_EQ(a.frames_size(), 0);
    expectOrdinaryAnswers(resp);
  }
}

TEST_F(DeepAnswers, EditorMetadataFailsItsCallOnly) {
  // The list sits inside an object because "properties" is one, which adds a level to kLevels.
  const std::string deep_object = R"({"a":)" + deepList() + "}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"table properties", R"({"tables":[{"id":"t","name":"T","hasData":true,"properties":)" + deep_object + "}]}"},
      {"function properties", R"({"functions":[{"id":"f","name":"F","properties":)" + deep_object + "}]}"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    metadata_->SetWorkspaceAnswer(answer);
    // The workspace ID starts with a slash, so it joins directly onto "v1".
    const kv::test::ResourceAnswer got = CallResource("GET", "loganalytics/v1" + std::string(kFixtureWorkspace) + "/metadata");
    EXPECT_EQ(got.status, 500);
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which
    // equals no object; the check then fails and prints the start of the body instead of throwing.
    EXPECT_EQ(json::parse(got.body, nullptr, false),
              (json{{"error", std::string("failed to unmarshal metadata response: ") + kNestingError}}))
        << got.body.substr(0, 200);
    // Metadata calls carry no queries, so the ordinary one goes in a call of its own, under the
    // "B" that expectOrdinaryAnswers reads.
    auto resp = run({{"B", kOrdinary}});
    expectOrdinaryAnswers(resp);
  }
}

}  // namespace
