// A Log Analytics query from the host through the real executable to a fake
// Log Analytics API: the request the service receives, and the Arrow frames
// read back by an independent reader.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/entra.h"
#include "fakeazure/log_analytics.h"
#include "tests/support/arrow_reader.h"

namespace {

using nlohmann::json;

// The resource that the queries name. The requests are looked up on the fake under "/v1", then
// this ID, then "/query".
constexpr char kWorkspace[] =
    "/subscriptions/9f8e7d6c-5b4a-4321-9876-0123456789ab/resourceGroups/rg-logs/providers/"
    "Microsoft.OperationalInsights/workspaces/ws-prod";

// Runs queries against a fake Log Analytics service attached to the session's server. The base
// SetUp has to come first because it provides `server_`.
class LogsQuery : public e2e::AzurePluginSession {
 protected:
  void SetUp() override {
    e2e::AzurePluginSession::SetUp();
    logs_ = std::make_unique<kv::fakeazure::LogAnalytics>(*server_);
    ASSERT_TRUE(logs_->SetAnswerFixture("Perf", "loganalytics/perf_by_computer.json"));
    ASSERT_TRUE(logs_->SetAnswerFixture("Syslog", "loganalytics/syslog_recent.json"));
  }

  // Sends one query over a fixed hour with a five-minute interval, so the text that the macros
  // expand to is known exactly: `$__interval` becomes 300000ms.
  pluginv2::QueryDataResponse Run(const std::string& ref_id, const std::string& kql, const std::string& format) {
    pluginv2::QueryDataRequest req;
    req.set_format(pluginv2::ARROW);
    auto* q = req.add_queries();
    q->set_refid(ref_id);
    q->set_querytype("Azure Log Analytics");
    q->set_intervalms(300000);
    q->set_maxdatapoints(1000);
    q->mutable_timerange()->set_fromepochms(1714557600000);  // 2024-05-01T10:00:00Z
    q->mutable_timerange()->set_toepochms(1714561200000);    // 2024-05-01T11:00:00Z
    q->set_json(json{{"refId", ref_id},
                     {"queryType", "Azure Log Analytics"},
                     {"azureLogAnalytics", {{"query", kql}, {"resources", {kWorkspace}}, {"resultFormat", format}}}}
                    .dump());
    auto resp = session_->QueryData(std::move(req));
    // A failed call is recorded but does not stop the test here; the caller then gets a response
    // without any entries.
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : pluginv2::QueryDataResponse();
  }

  std::unique_ptr<kv::fakeazure::LogAnalytics> logs_;
};

TEST_F(LogsQuery, EveryKustoTypeAsTheServiceReceivesAndTheHostReadsIt) {
  auto resp = Run("A", "AppEvents | where $__timeFilter() | take 10", "table");
  // Protobuf's `at()` aborts the whole process on a missing key, so the entry's presence is
  // checked first.
  ASSERT_TRUE(resp.responses().contains("A"));
  const auto& a = resp.responses().at("A");
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(a.frames_size(), 1);

  auto sent = server_->RequestsTo(std::string("/v1") + kWorkspace + "/query");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The whole body is compared, so any member beside "query" would fail the test.
  // `$__timeFilter()` turns into a range on TimeGenerated that includes both ends.
  const json want_body = {{"query",
                           "AppEvents | where ['TimeGenerated'] >= datetime('2024-05-01T10:00:00Z') and "
                           "['TimeGenerated'] <= datetime('2024-05-01T11:00:00Z') | take 10"}};
  EXPECT_EQ(json::parse(sent[0].body), want_body);
  // Parsing turns the escape back into '>', so only the raw body can show how it was written.
  EXPECT_NE(sent[0].body.find(R"(\u003e=)"), std::string::npos) << "'>' written as \\u003e in the request";
  const std::string auth = sent[0].header.Get("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer "));
  // Dropping the seven characters of "Bearer " leaves the token itself, which the fake Entra ID
  // must have issued to this client for the Log Analytics scope.
  auto issued = server_->entra().Lookup(auth.substr(7));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->client_id, kClient);
  EXPECT_EQ(issued->scope, server_->ServiceURL("loganalytics") + "/.default");

  auto doc = kv::test::ReadArrowIndependently(a.frames(0));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(kv::test::ArrowMetadata((*doc)["schema"]["metadata"], "refId"), "A");
  const json meta = json::parse(kv::test::ArrowMetadata((*doc)["schema"]["metadata"], "meta"));
  EXPECT_EQ(meta["preferredVisualisationType"], "table");
  EXPECT_EQ(meta["custom"]["azureColumnTypes"],
            (json{"datetime", "string", "int", "long", "real", "decimal", "bool", "timespan", "guid", "dynamic"}));

  const json& fields = (*doc)["schema"]["fields"];
  ASSERT_EQ(fields.size(), 10u);
  // Decimal arrives as Float64, like real, while timespan, guid and dynamic arrive as text.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"TimeGenerated", "Timestamp[NANOSECOND]"}, {"Computer", "Utf8"}, {"ProcessId", "Int32"},
      {"BytesSent", "Int64"}, {"CpuPercent", "Float64"}, {"Cost", "Float64"}, {"Succeeded", "Bool"},
      {"Duration", "Utf8"}, {"CorrelationId", "Utf8"}, {"Properties", "Utf8"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(fields[i]["name"], want[i].first);
    EXPECT_EQ(fields[i]["type"], want[i].second);
    EXPECT_EQ(fields[i]["nullable"], true);
    const json config = json::parse(kv::test::ArrowMetadata(fields[i]["metadata"], "config"));
    ASSERT_EQ(config["links"].size(), 1u);
    EXPECT_EQ(config["links"][0]["title"], "View query in Azure Portal");
    EXPECT_TRUE(config["links"][0]["url"].get<std::string>().starts_with(server_->ServiceURL("portal") + "/#blade/"));
  }
  const json& columns = (*doc)["columns"];
  // Timestamps are nanoseconds since the epoch, read back as strings. The first is
  // 10:00:00.1234567, so a path through milliseconds or a double would lose its last digits.
  EXPECT_EQ(columns[0]["values"], (json{"1714557600123456700", "1714557900000000000", "1714558200500000000",
                                        "1714558500000000000"}));
  EXPECT_EQ(columns[1]["values"], (json{"web-01.contoso.com", "web-02.contoso.com", nullptr, "db-01 \"primary\""}));
  EXPECT_EQ(columns[2]["values"], (json{4312, -1, nullptr, 2147483647}));
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; the other two are
  // the limits of a signed 64-bit integer. Any detour through floating point would show here.
  EXPECT_EQ(columns[3]["values"],
            (json{"9007199254740993", "-9223372036854775808", nullptr, "9223372036854775807"}));
  // JSON has no number for NaN or infinity, so the reader gives them as strings, which keeps them
  // apart from the null in the third row.
  EXPECT_EQ(columns[4]["values"], (json{12.5, "NaN", nullptr, "-Infinity"}));
  EXPECT_EQ(columns[5]["values"], (json{0.125, 3, nullptr, 0.001}));
  EXPECT_EQ(columns[6]["values"], (json{true, false, nullptr, true}));
  // A dynamic value stays JSON text inside a string column; it is not unpacked into fields.
  EXPECT_EQ(columns[9]["values"][0], R"({"region":"westeurope","status":200})");
  EXPECT_EQ(columns[0]["nullCount"], 0);
  // The time column has no null and each other column has exactly one. For Duration and
  // CorrelationId this is the only check on their contents.
  for (size_t i = 1; i < columns.size(); ++i) EXPECT_EQ(columns[i]["nullCount"], 1) << fields[i]["name"];
}

TEST_F(LogsQuery, TimeSeriesComeBackWideAndLogsCarryTheirPortalLink) {
  auto series = Run("A", "Perf | summarize avg(CounterValue) by bin(TimeGenerated, $__interval), Computer",
                    "time_series");
  const auto& a = series.responses().at("A");
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(a.frames_size(), 1);
  auto wide = kv::test::ReadArrowIndependently(a.frames(0));
  ASSERT_TRUE(wide) << wide.error().Message();
  const json& fields = (*wide)["schema"]["fields"];
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0]["type"], "Timestamp[NANOSECOND]");
  // The string column Computer becomes a label, so each computer gets a value column of its own
  // beside the shared time column.
  EXPECT_EQ(kv::test::ArrowMetadata(fields[1]["metadata"], "labels"), R"({"Computer":"web-01.contoso.com"})");
  EXPECT_EQ(kv::test::ArrowMetadata(fields[2]["metadata"], "labels"), R"({"Computer":"web-02.contoso.com"})");
  EXPECT_EQ((*wide)["numRows"], 12);
  // This count has to be taken before the logs query below, which posts to the same path and would
  // make it two.
  auto sent = server_->RequestsTo(std::string("/v1") + kWorkspace + "/query");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(json::parse(sent[0].body)["query"].get<std::string>().find("bin(TimeGenerated, 300000ms)"),
            std::string::npos);

  auto logs = Run("B", "Syslog | order by TimeGenerated desc", "logs");
  const auto& b = logs.responses().at("B");
  ASSERT_EQ(b.error(), "");
  auto table = kv::test::ReadArrowIndependently(b.frames(0));
  ASSERT_TRUE(table) << table.error().Message();
  const json meta = json::parse(kv::test::ArrowMetadata((*table)["schema"]["metadata"], "meta"));
  EXPECT_EQ(meta["preferredVisualisationType"], "logs");
  // For logs the portal link sits in the frame's metadata instead of in each field's config.
  EXPECT_TRUE(meta["custom"]["azurePortalLink"].get<std::string>().starts_with(
      server_->ServiceURL("portal") +
      "/#blade/Microsoft_OperationsManagementSuite_Workspace/AnalyticsBlade/initiator/AnalyticsShareLinkToQuery/"))
      << meta.dump();
  for (const auto& f : (*table)["schema"]["fields"]) {
    EXPECT_EQ(kv::test::ArrowMetadata(f["metadata"], "config"), "(absent)") << "logs fields carry no links";
  }
}

TEST_F(LogsQuery, ServiceFailuresReachTheHostWithTheirSource) {
  const std::string path = std::string("/v1") + kWorkspace + "/query";
  struct Case {
    std::string name;
    kv::fakeazure::Fault fault;
    std::string error_part, source;
  };
  // Each fault plays for one request only, so none is left over for the next case. A refusal by
  // the service counts as downstream, while an answer with status 200 that cannot be decoded
  // counts as the plugin's own error.
  const std::vector<Case> cases = {
      {"bad query",
       {.status = 400,
        .body = R"({"error":{"message":"The request had some invalid properties","code":"BadArgumentError"}})",
        .times = 1},
       "request failed, status: 400 Bad Request", "downstream"},
      {"not JSON", {.kind = kv::fakeazure::Fault::Kind::kBadJSON, .status = 200, .times = 1},
       "failed to decode the Log Analytics response: ", "plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Script(path, c.fault);
    // The failure travels inside the response for "A", so the call itself still succeeds and the
    // expectation in Run holds.
    auto resp = Run("A", "Perf", "table");
    const auto& a = resp.responses().at("A");
    EXPECT_NE(a.error().find(c.error_part), std::string::npos) << a.error();
    EXPECT_EQ(a.errorsource(), c.source) << a.error();
    EXPECT_EQ(a.frames_size(), 0);
  }
}

}  // namespace
