// The Log Analytics executor against fakeazure: the request the service
// receives per resource shape, the reduced tiers, dashboard time, the
// credentials setting, failures of one query among others, and bad answers.
#include "azuremonitor/loganalytics/azure_log_analytics_datasource.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "azuremonitor/loganalytics/log_analytics_meta.h"
#include "azuremonitor/route_names.h"
#include "fakeazure/certs.h"
#include "fakeazure/entra.h"
#include "fakeazure/log_analytics.h"
#include "fakeazure/server.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/data/frame.h"
#include "tests/support/fake_azure_app.h"
#include "tests/support/log_capture.h"

namespace kv::azmon::loganalytics {
namespace {

namespace data = sdk::data;
namespace backend = sdk::backend;
using nlohmann::json;

// Tenant, client and secret go both to the fake service in SetUp and to the datasource in newInfo.
// The two must agree, as the datasource signs in as the app that the fake was started with.
constexpr char kTenant[] = "tenant-logs";
constexpr char kClient[] = "client-logs";
// TearDown looks for this exact text in the captured log lines, so it has to be distinctive enough
// not to turn up in a log line by chance.
constexpr char kSecret[] = "Logs-Secr3t-Value";
// Names the cloud in two places that have to match: the custom clouds setting built by HostContext
// and the datasource settings built by newInfo.
constexpr char kCloud[] = "FakeAzure";
constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

// The lambda runs for its side effect during static initialisation, so SSL_CERT_FILE points at the
// test CA before a test opens a TLS connection. The last argument of setenv, 1, replaces a value
// already present in the environment.
const bool kTrustFakeCA = [] {
  setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
  return true;
}();

// The result starts with a slash, so "/v1" + workspaceURI("ws-1") + "/query" is directly the path
// expected at the service.
std::string workspaceURI(const std::string& name) {
  return std::string("/subscriptions/") + kSub + "/resourceGroups/rg-logs/providers/Microsoft.OperationalInsights/workspaces/" +
         name;
}
// A resource that is not a workspace. It shows which body member lists several such resources, and
// that the Basic Logs tier refuses them.
std::string vmURI(const std::string& name) {
  return std::string("/subscriptions/") + kSub + "/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/" +
         name;
}
// For a component just the last segment, such as shop-web, ends up in the request path, while the
// full URI goes into the body.
std::string componentURI(const std::string& name) {
  return std::string("/subscriptions/") + kSub + "/resourceGroups/rg-apps/providers/Microsoft.Insights/components/" +
         name;
}

// Wraps the model under "azureLogAnalytics" and stores it as JSON text, which the executor has to
// parse again. The ref ID is also the key under which the answer is found in Responses, so queries
// of one Run need different ones.
backend::DataQuery logsQuery(const std::string& ref_id, const json& logs) {
  backend::DataQuery q;
  q.RefID = ref_id;
  q.QueryType = "Azure Log Analytics";
  // Five minutes is what $__interval expands to in the macro test, where it appears as 300000ms.
  q.Interval = std::chrono::minutes(5);
  // The two ends of this hour are spelled out as text in the dashboard time and macro
  // expectations, so moving them means changing those strings too.
  q.TimeRange.From = backend::Time(std::chrono::seconds(1714557600));  // 2024-05-01T10:00:00Z
  q.TimeRange.To = backend::Time(std::chrono::seconds(1714561200));    // 2024-05-01T11:00:00Z
  q.JSON = json{{"refId", ref_id}, {"queryType", "Azure Log Analytics"}, {"azureLogAnalytics", logs}}.dump();
  return q;
}

// gtest builds a fresh fixture for each test, so recorded requests, scripted answers and log lines
// do not carry over from one test to the next.
class LogsExecutorTest : public ::testing::Test {
 protected:
  // The order matters: the Log Analytics fake is built on the server, and newInfo reads both
  // server_ and sink_, so these have to exist before info_ is made.
  void SetUp() override {
    auto s = kv::test::StartFakeAzureWithApp(kTenant, kClient, kSecret);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    logs_ = std::make_unique<fakeazure::LogAnalytics>(*server_);
    // The first argument is a piece of query text that selects the answer. A test picks its
    // fixture by writing "Perf", "PartialFailure" or "NoPrimary" into its query.
    ASSERT_TRUE(logs_->SetAnswerFixture("Perf", "loganalytics/perf_by_computer.json"));
    ASSERT_TRUE(logs_->SetAnswerFixture("PartialFailure", "loganalytics/partial_error.json"));
    ASSERT_TRUE(logs_->SetAnswerFixture("NoPrimary", "loganalytics/no_primary_result.json"));
    sink_ = std::make_shared<kv::test::LogCapture>();
    info_ = newInfo("");
    executor_ = std::make_shared<AzureLogAnalyticsDatasource>(sdk::log::Logger(sink_));
  }

  // Runs after each test, so every test here also checks that the client secret stays out of the
  // captured log, including on its error paths.
  void TearDown() override {
    for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }

  // The extra text is spliced into the settings JSON, so it has to begin with a comma, as in
  // ,"basicLogsEnabled":true. An empty string adds no setting.
  DatasourceInfo newInfo(const std::string& extra) {
    auto info = kv::test::FakeAppDatasourceInfo(HostContext(),
                                                {.service = kAzureLogAnalytics,
                                                 .id = 9,
                                                 .uid = "logs-uid",
                                                 .name = "Logs DS",
                                                 .tenant = kTenant,
                                                 .client_id = kClient,
                                                 .secret = kSecret,
                                                 .cloud = kCloud,
                                                 .extra_json = extra},
                                                sdk::log::Logger(sink_));
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
    // the test goes on with an empty DatasourceInfo.
    EXPECT_TRUE(info) << info.error().Message();
    return info ? *info : DatasourceInfo{};
  }

  // Takes the map by value so that it can add the clouds entry and move the result into the
  // config. The entry is written last and replaces one the caller passed under the same key.
  Context HostContext(std::map<std::string, std::string> extra = {}) const {
    extra["KVAZPL_AZURE_CLOUDS_CONFIG"] = server_->CustomCloudsJSON(kCloud);
    return sdk::config::WithKorvaneConfig(Context::Background(), sdk::config::KorvaneCfg(std::move(extra)));
  }

  // A null info stands for the fixture's info_, and a null ctx for a plain HostContext. Tests pass
  // their own to change datasource settings or host settings independently of each other.
  backend::QueryDataResponse Run(const std::vector<backend::DataQuery>& queries, const DatasourceInfo* info = nullptr,
                                 bool from_alert = false, const Context* ctx = nullptr) {
    const DatasourceInfo& use = info ? *info : info_;
    const DatasourceService& svc = use.Services.at(kAzureLogAnalytics);
    // The HTTP client and URL come from the same DatasourceInfo as the settings, so a test that
    // passes its own info also runs with that info's client.
    auto resp = executor_->ExecuteTimeSeriesQuery(ctx ? *ctx : HostContext(), queries, use, svc.HTTPClient, svc.URL,
                                                  from_alert);
    // This checks the call as a whole. The failure of a single query is reported in that query's
    // entry in Responses, which the tests examine themselves.
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : backend::QueryDataResponse{};
  }

  // Filtering on /v1/ makes the counts in the tests those of Log Analytics calls, whatever else
  // the server recorded. The requests are copied in recorded order, so the result stays valid
  // after ClearRequests.
  std::vector<fakeazure::RecordedRequest> LogsRequests() const {
    std::vector<fakeazure::RecordedRequest> out;
    for (const auto& r : server_->Requests()) {
      if (r.path.starts_with("/v1/")) out.push_back(r);
    }
    return out;
  }

  // Declared before logs_, which is built on *server_. Members are destroyed in reverse order, so
  // the server outlives the fake that uses it.
  std::unique_ptr<fakeazure::Server> server_;
  std::unique_ptr<fakeazure::LogAnalytics> logs_;
  std::shared_ptr<kv::test::LogCapture> sink_;
  DatasourceInfo info_;
  std::shared_ptr<AzureLogAnalyticsDatasource> executor_;
};

// A single resource is named by the path alone. With two, the path takes the first and the body
// lists both, under "workspaces" or "resources" depending on their type. A component is listed
// under "applications" even when it is the only one.
TEST_F(LogsExecutorTest, PathAndBodyPerResourceShape) {
  const std::string kql = "Perf | summarize avg(CounterValue) by bin(TimeGenerated, 5m), Computer";
  struct Case {
    std::string name;
    json model;
    std::string path;
    json body;
  };
  // In the older form "resource" wins over "workspace": the value "ignored" must show up in
  // neither the path nor the body.
  const std::vector<Case> cases = {
      {"workspace ID", {{"query", kql}, {"workspace", "0b1c2d3e-ws"}}, "/v1/workspaces/0b1c2d3e-ws/query",
       {{"query", kql}}},
      {"one workspace resource", {{"query", kql}, {"resources", {workspaceURI("ws-1")}}},
       "/v1" + workspaceURI("ws-1") + "/query", {{"query", kql}}},
      {"older single resource", {{"query", kql}, {"resource", workspaceURI("ws-1")}, {"workspace", "ignored"}},
       "/v1" + workspaceURI("ws-1") + "/query", {{"query", kql}}},
      {"two workspaces", {{"query", kql}, {"resources", {workspaceURI("ws-1"), workspaceURI("ws-2")}}},
       "/v1" + workspaceURI("ws-1") + "/query",
       {{"query", kql}, {"workspaces", {workspaceURI("ws-1"), workspaceURI("ws-2")}}}},
      {"two virtual machines", {{"query", kql}, {"resources", {vmURI("vm-1"), vmURI("vm-2")}}},
       "/v1" + vmURI("vm-1") + "/query", {{"query", kql}, {"resources", {vmURI("vm-1"), vmURI("vm-2")}}}},
      {"Application Insights component", {{"query", kql}, {"resources", {componentURI("shop-web")}}},
       "/v1/apps/shop-web/query", {{"applications", {componentURI("shop-web")}}, {"query", kql}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests pile up on the server, so without this the count of one below would fail from the
    // second case on.
    server_->ClearRequests();
    auto resp = Run({logsQuery("A", c.model)});
    const auto& a = resp.Responses.at("A");
    // ASSERT leaves the whole test, so the cases after a failing one are not run. SCOPED_TRACE
    // names the case it stopped at.
    ASSERT_FALSE(a.Error) << a.Error.Message();
    auto sent = LogsRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
    // Compares text, not parsed JSON. An nlohmann::json object keeps its keys sorted, so the order
    // written in the case table does not matter, but the body sent must be sorted: "applications"
    // before "query", "query" before "workspaces".
    EXPECT_EQ(sent[0].body, c.body.dump()) << "members in ascending order of name";
    const std::string auth = sent[0].header.Get("Authorization");
    ASSERT_TRUE(auth.starts_with("Bearer "));
    // The 7 characters cut off are "Bearer " with its space. Looking the rest up shows that the
    // token was issued by the fake, and for which scope.
    auto issued = server_->entra().Lookup(auth.substr(7));
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->scope, server_->ServiceURL("loganalytics") + "/.default");
    ASSERT_EQ(a.Frames.size(), 1u);
  }
}

// Query A gives no time column and falls back to TimeGenerated, while B names its own.
TEST_F(LogsExecutorTest, DashboardTimeScopesTheRequest) {
  auto resp = Run({logsQuery("A", {{"query", "Perf"}, {"resources", {workspaceURI("ws-1")}}, {"dashboardTime", true}}),
                   logsQuery("B", {{"query", "Perf"},
                                   {"resources", {workspaceURI("ws-1")}},
                                   {"dashboardTime", true},
                                   {"timeColumn", "TimeCollected"}})});
  auto sent = LogsRequests();
  // What follows takes sent[0] for A and sent[1] for B, so it relies on requests going out in the
  // order of the queries.
  ASSERT_EQ(sent.size(), 2u);
  // The exact body fixes the member order and the time format. The timespan is the same two
  // instants joined by a slash.
  EXPECT_EQ(sent[0].body,
            R"({"query":"Perf","query_datetimescope_column":"TimeGenerated","query_datetimescope_from":"2024-05-01T10:00:00Z",)"
            R"("query_datetimescope_to":"2024-05-01T11:00:00Z","timespan":"2024-05-01T10:00:00Z/2024-05-01T11:00:00Z"})");
  // A's body already covers the rest, so for B the column is enough.
  EXPECT_NE(sent[1].body.find(R"("query_datetimescope_column":"TimeCollected")"), std::string::npos) << sent[1].body;
}

TEST_F(LogsExecutorTest, MacrosAreInterpolatedWithTheTimeGeneratedColumn) {
  Run({logsQuery("A", {{"query", "Perf | where $__timeFilter() | summarize count() by bin(TimeGenerated, $__interval)"},
                       {"resources", {workspaceURI("ws-1")}}})});
  auto sent = LogsRequests();
  ASSERT_EQ(sent.size(), 1u);
  // $__timeFilter() without an argument takes TimeGenerated and includes both ends of the range.
  // The interval of 5 minutes is written as 5 * 60 * 1000 = 300000ms.
  EXPECT_EQ(json::parse(sent[0].body)["query"],
            "Perf | where ['TimeGenerated'] >= datetime('2024-05-01T10:00:00Z') and ['TimeGenerated'] <= "
            "datetime('2024-05-01T11:00:00Z') | summarize count() by bin(TimeGenerated, 300000ms)");

  // $__contains gets a column but no variable set, so expansion fails while the request is still
  // being built.
  auto failed = Run({logsQuery("A", {{"query", "T | where $__contains(Computer)"}, {"resources", {workspaceURI("ws-1")}}})});
  const auto& a = failed.Responses.at("A");
  ASSERT_TRUE(a.Error);
  EXPECT_EQ(a.Error.Message(), "failed to build azure log analytics query: macro contains needs colName and variableSet");
  EXPECT_EQ(a.ErrorSource, ErrorSource::kDownstream);
  // The requests were not cleared between the two runs, so the one counted here is that of the
  // first query.
  EXPECT_EQ(LogsRequests().size(), 1u) << "nothing sent for a query that did not build";
}

// Each refusal must come while the query is being built, which is why the failing cases also
// expect that no request was sent.
TEST_F(LogsExecutorTest, ReducedLogTiers) {
  // Basic is on and auxiliary off, so the auxiliary case can be refused only by its own setting,
  // not by the one for basic logs.
  const DatasourceInfo basic_on = newInfo(R"(,"basicLogsEnabled":true,"auxiliaryLogsEnabled":false)");
  struct Case {
    std::string name;
    json model;
    bool from_alert;
    std::string path;   // when it runs
    std::string error;  // when it fails
  };
  // The braces make this a JSON array of one string, which is the form "resources" takes, and not
  // a plain string.
  const json ws = {workspaceURI("ws-1")};
  // "basicLogsQuery" is what switches the path from /query to /search. A "logTier" without it has
  // no effect, as the last case shows: it runs as an ordinary query even though auxiliary logs are
  // disabled.
  const std::vector<Case> cases = {
      {"basic", {{"query", "Perf"}, {"resources", ws}, {"basicLogsQuery", true}}, false,
       "/v1" + workspaceURI("ws-1") + "/search", ""},
      {"basic from an alert", {{"query", "Perf"}, {"resources", ws}, {"basicLogsQuery", true}}, true, "",
       "failed to build azure log analytics query: Basic Logs queries cannot be used for alerts"},
      {"auxiliary disabled", {{"query", "Perf"}, {"resources", ws}, {"basicLogsQuery", true}, {"logTier", "Auxiliary"}},
       false, "", "failed to build azure log analytics query: Auxiliary Logs queries are disabled for this data source"},
      {"unknown tier", {{"query", "Perf"}, {"resources", ws}, {"basicLogsQuery", true}, {"logTier", "Archive"}}, false,
       "", "failed to build azure log analytics query: unsupported Logs query tier \"Archive\""},
      {"not a workspace", {{"query", "Perf"}, {"resources", {vmURI("vm-1")}}, {"basicLogsQuery", true}}, false, "",
       "failed to build azure log analytics query: Basic Logs queries may only be run against Log Analytics workspaces"},
      {"two workspaces",
       {{"query", "Perf"}, {"resources", {workspaceURI("ws-1"), workspaceURI("ws-2")}}, {"basicLogsQuery", true}},
       false, "", "failed to build azure log analytics query: Basic Logs queries cannot be run against multiple resources"},
      {"tier off without the flag", {{"query", "Perf"}, {"resources", ws}, {"logTier", "Auxiliary"}}, false,
       "/v1" + workspaceURI("ws-1") + "/query", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    auto resp = Run({logsQuery("A", c.model)}, &basic_on, c.from_alert);
    const auto& a = resp.Responses.at("A");
    // An empty error text marks a case that is expected to run. The others stop at the continue
    // below, so their empty path is not compared.
    if (!c.error.empty()) {
      ASSERT_TRUE(a.Error);
      EXPECT_EQ(a.Error.Message(), c.error);
      EXPECT_EQ(a.ErrorSource, ErrorSource::kDownstream);
      EXPECT_TRUE(LogsRequests().empty());
      continue;
    }
    ASSERT_FALSE(a.Error) << a.Error.Message();
    auto sent = LogsRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, c.path);
  }
  // Without the datasource setting the basic tier is refused too.
  auto off = Run({logsQuery("A", {{"query", "Perf"}, {"resources", ws}, {"basicLogsQuery", true}})});
  // This run uses info_, made without extra settings, so a missing "basicLogsEnabled" counts as
  // disabled.
  EXPECT_EQ(off.Responses.at("A").Error.Message(),
            "failed to build azure log analytics query: Basic Logs queries are disabled for this data source");
}

// Each setting is raw JSON text, so the string "false" with its quotes and the bare literal false
// are separate cases that must give the same answer.
TEST_F(LogsExecutorTest, CredentialsSetting) {
  struct Case {
    std::string setting;
    std::string error;
  };
  // A false value gets the message that such credentials are no longer supported, and what cannot
  // be read as a boolean gets the unknown value message. The string "T" passes as true, yet the
  // number 1 is unknown.
  for (const Case& c : {
           Case{R"("false")", "credentials for Log Analytics are no longer supported. Go to the data source "
                              "configuration to update Azure Monitor credentials"},
           Case{"false", "credentials for Log Analytics are no longer supported. Go to the data source configuration "
                         "to update Azure Monitor credentials"},
           Case{R"("maybe")", "unknown value for Log Analytics credentials. Go to the data source configuration to "
                              "update Azure Monitor credentials"},
           Case{"1", "unknown value for Log Analytics credentials. Go to the data source configuration to update "
                     "Azure Monitor credentials"},
           Case{R"("T")", ""},
           Case{"true", ""},
       }) {
    SCOPED_TRACE(c.setting);
    server_->ClearRequests();
    // For the setting true this appends ,"azureLogAnalyticsSameAs":true to the settings.
    const DatasourceInfo info = newInfo(R"(,"azureLogAnalyticsSameAs":)" + c.setting);
    // Creating the datasource succeeds even with a refused setting. The refusal appears when a
    // query runs, as that query's error.
    auto resp = Run({logsQuery("A", {{"query", "Perf"}, {"resources", {workspaceURI("ws-1")}}})}, &info);
    const auto& a = resp.Responses.at("A");
    if (c.error.empty()) {
      EXPECT_FALSE(a.Error) << a.Error.Message();
      EXPECT_EQ(LogsRequests().size(), 1u);
    } else {
      EXPECT_EQ(a.Error.Message(), c.error);
      EXPECT_EQ(a.ErrorSource, ErrorSource::kDownstream);
      EXPECT_TRUE(LogsRequests().empty());
    }
  }
}

TEST_F(LogsExecutorTest, OneQueryFailingWhileTheOthersAnswer) {
  // The scripted answer is tied to this path, so it reaches query A alone. The others name the
  // workspace ws-ok.
  server_->Script("/v1/workspaces/broken/query",
                  {.status = 400,
                   .body = R"({"error":{"message":"The request had some invalid properties","code":"BadArgumentError"}})"});
  auto resp = Run({logsQuery("A", {{"query", "Perf"}, {"workspace", "broken"}}),
                   logsQuery("B", {{"query", "Perf"}, {"workspace", "ws-ok"}}),
                   logsQuery("C", {{"query", "NoPrimary"}, {"workspace", "ws-ok"}}),
                   logsQuery("D", {{"query", "PartialFailure"}, {"workspace", "ws-ok"}, {"resultFormat", "table"}})});
  // Failed queries keep an entry of their own, so all four ref IDs must be present.
  ASSERT_EQ(resp.Responses.size(), 4u);
  const auto& a = resp.Responses.at("A");
  // The service's body is passed on unchanged after the status, so its own explanation reaches the
  // user.
  EXPECT_EQ(a.Error.Message(),
            "request failed, status: 400 Bad Request, body: "
            R"({"error":{"message":"The request had some invalid properties","code":"BadArgumentError"}})");
  EXPECT_EQ(a.ErrorSource, ErrorSource::kDownstream);

  const auto& b = resp.Responses.at("B");
  ASSERT_FALSE(b.Error) << b.Error.Message();
  ASSERT_EQ(b.Frames.size(), 1u);
  // One time field plus one value field for each of the two computers makes three.
  EXPECT_EQ(b.Frames[0]->Fields.size(), 3u) << "time_series by default: two computers side by side";
  EXPECT_EQ(b.Frames[0]->Rows(), 12u);

  // An answer without that table is an error, not an empty result.
  EXPECT_EQ(resp.Responses.at("C").Error.Message(), "no data as PrimaryResult table is missing from the response");

  const auto& d = resp.Responses.at("D");
  ASSERT_FALSE(d.Error) << d.Error.Message();
  ASSERT_EQ(d.Frames.size(), 1u);
  // A partial failure does not fail the query. The frame is kept, and the service's error is
  // attached to it as a notice of error severity.
  ASSERT_EQ(d.Frames[0]->Meta->Notices.size(), 1u);
  EXPECT_EQ(d.Frames[0]->Meta->Notices[0].Severity, data::NoticeSeverity::kError);
  EXPECT_EQ(d.Frames[0]->Meta->Notices[0].Text,
            "Response contains partial results Something went wrong processing your query on the server. Query result "
            "set has exceeded the internal data size limit 67108864 (E_QUERY_RESULT_SET_TOO_LARGE).");
}

// Of the statuses tried, 413 is put down to the plugin, while 404 and 503 count as failures of the
// service behind it.
TEST_F(LogsExecutorTest, StatusErrorsCarryTheirSource) {
  struct Case {
    int status;
    ErrorSource source;
  };
  for (const Case& c : {Case{404, ErrorSource::kDownstream}, Case{413, ErrorSource::kPlugin},
                        Case{503, ErrorSource::kDownstream}}) {
    // With times set to 1, the scripted answer covers just the one request of this pass, leaving
    // the path free for the next status.
    server_->Script("/v1/workspaces/ws-1/query", {.status = c.status, .body = "nope", .times = 1});
    auto resp = Run({logsQuery("A", {{"query", "Perf"}, {"workspace", "ws-1"}})});
    const auto& a = resp.Responses.at("A");
    // Start and end are checked separately, which leaves the reason phrase after the number open.
    EXPECT_TRUE(a.Error.Message().starts_with("request failed, status: " + std::to_string(c.status)))
        << a.Error.Message();
    EXPECT_TRUE(a.Error.Message().ends_with(", body: nope"));
    EXPECT_EQ(a.ErrorSource, c.source) << c.status;
  }
}

// Query A meets the bad answer in ws-1 while B asks ws-2 in the same call, so each case also shows
// that one unreadable answer leaves its neighbour intact.
TEST_F(LogsExecutorTest, BadAnswersFailTheirQueryOnly) {
  const std::string path = "/v1/workspaces/ws-1/query";
  struct Case {
    std::string name;
    fakeazure::Fault fault;
    std::string error_part;
  };
  // The short row has 1 value for 2 columns, and the error names its table and row by index. In
  // the last case the structure is sound but a bool column holds a string, so the expected message
  // has no decoding prefix.
  const std::vector<Case> cases = {
      {"not JSON", {.kind = fakeazure::Fault::Kind::kBadJSON, .status = 200, .times = 1},
       "failed to decode the Log Analytics response: "},
      {"short rows",
       {.status = 200,
        .body = R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"a","type":"long"},{"name":"b","type":"long"}],"rows":[[1]]}]})",
        .times = 1},
       "failed to decode the Log Analytics response: tables[0].rows[0]: the row has 1 values but the table has 2 columns"},
      {"cut short", {.status = 200, .body = R"({"tables":[{"name":"PrimaryResult","columns":[],"rows":[[1)", .times = 1},
       "failed to decode the Log Analytics response: tables[0].rows: unexpected end of JSON input"},
      {"wrong cell type",
       {.status = 200,
        .body = R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"a","type":"bool"}],"rows":[["yes"]]}]})",
        .times = 1},
       "unexpected type, expected bool but got string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Script(path, c.fault);
    auto resp = Run({logsQuery("A", {{"query", "Perf"}, {"workspace", "ws-1"}}),
                     logsQuery("B", {{"query", "Perf"}, {"workspace", "ws-2"}})});
    const auto& a = resp.Responses.at("A");
    ASSERT_TRUE(a.Error);
    // Searched as a part because some cases give only the fixed beginning of the message, such as
    // the one for text that is not JSON.
    EXPECT_NE(a.Error.Message().find(c.error_part), std::string::npos) << a.Error.Message();
    EXPECT_TRUE(a.Frames.empty());
    EXPECT_FALSE(resp.Responses.at("B").Error) << resp.Responses.at("B").Error.Message();
  }

  // A body over the host's response limit is the query's error, never a cut table.
  server_->Script(path, {.kind = fakeazure::Fault::Kind::kOversized, .status = 200, .size = 4096, .times = 1});
  // The limit of 1024 is below the scripted size of 4096. info_ was made without it, so the limit
  // has to take effect through the context passed to this call.
  const Context limited = HostContext({{"KV_RESPONSE_LIMIT", "1024"}});
  auto resp = Run({logsQuery("A", {{"query", "Perf"}, {"workspace", "ws-1"}})}, nullptr, false, &limited);
  const auto& a = resp.Responses.at("A");
  ASSERT_TRUE(a.Error);
  EXPECT_EQ(a.Error.Message(), "error: http: response body too large, response limit is set to: 1024");
  EXPECT_TRUE(a.Frames.empty());
}

// The answer holds 30001 rows, one more than the cap, so that a limit off by one would show.
TEST_F(LogsExecutorTest, LogResultsAreCappedUnlessTheHostTurnsTheLimitOff) {
  // A narrow table keeps the answer small.
  std::string rows;
  // Builds [0],[1] and so on up to [30000]. The comma comes before every row but the first, so the
  // list has no trailing comma.
  for (int i = 0; i < 30001; ++i) rows += (i ? ",[" : "[") + std::to_string(i) + "]";
  logs_->SetAnswer("take 30001",
                   R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"n","type":"long"}],"rows":[)" + rows + "]}]}");
  // The "logs" format is the one shown here to be capped. Both runs use this same query, so the
  // host's toggle is the only difference between them.
  const auto query = logsQuery("A", {{"query", "AppRequests | take 30001"}, {"workspace", "ws-1"}, {"resultFormat", "logs"}});
  auto capped = Run({query});
  const auto& a = capped.Responses.at("A");
  ASSERT_FALSE(a.Error) << a.Error.Message();
  EXPECT_EQ(a.Frames[0]->Rows(), 30000u);
  // The single notice accompanies the row that was dropped. The run with the limit off has none.
  ASSERT_EQ(a.Frames[0]->Meta->Notices.size(), 1u);
  EXPECT_EQ(a.Frames[0]->Meta->PreferredVisualization, "logs");
  // The cast gives null if the custom metadata is of another type, which the next line catches.
  // The frame still owns the object, so meta must not be used after capped is gone.
  const auto* meta = dynamic_cast<const LogAnalyticsMeta*>(a.Frames[0]->Meta->Custom.get());
  ASSERT_NE(meta, nullptr);
  // The link has to begin with the portal of the configured cloud, here the fake one, and not with
  // a fixed public address.
  EXPECT_TRUE(meta->AzurePortalLink.starts_with(server_->ServiceURL("portal") + "/#blade/")) << meta->AzurePortalLink;

  // The toggle travels in the call's context, so it works on the existing executor and datasource
  // without rebuilding either.
  const Context unlimited = HostContext({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "azureMonitorDisableLogLimit"}});
  auto full = Run({query}, nullptr, false, &unlimited);
  const auto& b = full.Responses.at("A");
  ASSERT_FALSE(b.Error) << b.Error.Message();
  EXPECT_EQ(b.Frames[0]->Rows(), 30001u);
  EXPECT_TRUE(b.Frames[0]->Meta->Notices.empty());
}

TEST_F(LogsExecutorTest, TraceQueriesWithoutTheirBuilderAreRefused) {
  auto q = logsQuery("A", {{"query", "x"}});
  // Only the field of the struct changes. The JSON text still says "Azure Log Analytics", so the
  // refusals below follow the field and not the text.
  q.QueryType = "spanseek";
  auto resp = Run({q});
  EXPECT_EQ(resp.Responses.at("A").Error.Message(),
            "query type unsupported as azureMonitorPrometheusExemplars feature toggle is not enabled");
  EXPECT_EQ(resp.Responses.at("A").ErrorSource, ErrorSource::kDownstream);
  q.QueryType = "Azure Traces";
  // Assigning to resp replaces the earlier answers, which is why the checks look up "A" anew each
  // time instead of holding a reference.
  resp = Run({q});
  EXPECT_EQ(resp.Responses.at("A").Error.Message(), "Azure Traces queries are not supported yet");
  // The source differs from the case above: a missing feature toggle counts as downstream, an
  // unsupported query type as the plugin's own.
  EXPECT_EQ(resp.Responses.at("A").ErrorSource, ErrorSource::kPlugin);
  // Nothing was cleared in between, so this covers both refused queries.
  EXPECT_TRUE(LogsRequests().empty());
}

}  // namespace
}  // namespace kv::azmon::loganalytics
