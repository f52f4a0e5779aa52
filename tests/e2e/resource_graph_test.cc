// Resource Graph queries and the editor's Resource Graph calls from the host
// through the real executable to fakeazure: the request Azure receives, the
// Arrow frames read back by an independent reader, and failed answers with
// their sources.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/entra.h"
#include "fakeazure/resource_graph.h"
#include "tests/support/arrow_reader.h"

namespace {

using nlohmann::json;

// Builds query requests, sends them through the host session, and checks both ends: what the fake
// server recorded at kGraphPath and what came back. Run is for calls that succeed as a whole even
// when a query inside them fails, so its callers look at the error of each refId. The rejected
// call and the editor's proxied call build their own requests, because Run would report the first
// as a failure and cannot make the second.
constexpr char kGraphPath[] = "/providers/Microsoft.ResourceGraph/resources";
constexpr char kSubscription[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

class ResourceGraphQuery : public e2e::AzurePluginSession {
 protected:
  // One query per (refId, KQL) over 2024-05-01 10:00 to 11:00 UTC.
  pluginv2::QueryDataResponse Run(const std::vector<std::pair<std::string, std::string>>& queries,
                                  const std::string& format = "table") {
    pluginv2::QueryDataRequest req;
    req.set_format(pluginv2::ARROW);
    for (const auto& [ref_id, kql] : queries) {
      auto* q = req.add_queries();
      q->set_refid(ref_id);
      q->set_querytype("Azure Resource Graph");
      q->mutable_timerange()->set_fromepochms(1714557600000);
      q->mutable_timerange()->set_toepochms(1714561200000);
      // The refId and query type stand both in the message and in its JSON, so change them
      // together. The inner braces around kSubscription make a JSON array of one element, which is
      // the form Azure receives.
      q->set_json(json{{"refId", ref_id},
                       {"queryType", "Azure Resource Graph"},
                       {"subscriptions", {kSubscription}},
                       {"azureResourceGraph", {{"query", kql}, {"resultFormat", format}}}}
                      .dump());
    }
    auto resp = session_->QueryData(std::move(req));
    // A gtest ASSERT needs a function that returns void, so a failed call is recorded here and an
    // empty response returned; the callers' ASSERT on the refId then stops the test.
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : pluginv2::QueryDataResponse();
  }
};

TEST_F(ResourceGraphQuery, EveryColumnTypeAsAzureReceivesAndTheHostReadsIt) {
  // fakeazure answers any other query with a table of every column type.
  const std::string kql = "Resources | where $__timeFilter(createdTime) | project name, id";
  auto resp = Run({{"A", kql}}, "time_series");
  ASSERT_TRUE(resp.responses().contains("A"));
  const auto& a = resp.responses().at("A");
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(a.frames_size(), 1);

  auto sent = server_->RequestsTo(kGraphPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].query, "api-version=2021-06-01-preview");
  EXPECT_EQ(sent[0].header.Get("Host"), "management.azure.localhost:" + std::to_string(server_->Port()));
  // $__timeFilter(createdTime) becomes a range on the quoted column with both ends included, taken
  // from the query's time range: 1714557600000 ms is 10:00:00Z and 1714561200000 ms is 11:00:00Z.
  const std::string interpolated =
      "Resources | where ['createdTime'] >= datetime('2024-05-01T10:00:00Z') and ['createdTime'] <= "
      "datetime('2024-05-01T11:00:00Z') | project name, id";
  // Members sorted, Azure asked for a table, "<" and ">" escaped.
  EXPECT_EQ(sent[0].body,
            R"x({"options":{"resultFormat":"table"},"query":"Resources | where ['createdTime'] \u003e= )x"
            R"x(datetime('2024-05-01T10:00:00Z') and ['createdTime'] \u003c= datetime('2024-05-01T11:00:00Z') )x"
            R"x(| project name, id","subscriptions":["9f8e7d6c-5b4a-4321-9876-0123456789ab"]})x");
  // Parsing undoes the escapes, so this shows that the escaped body still carries the same KQL.
  EXPECT_EQ(json::parse(sent[0].body)["query"], interpolated);
  const std::string auth = sent[0].header.Get("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer "));
  auto issued = server_->entra().Lookup(auth.substr(7));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->client_id, kClient);

  // The query is logged by the datasource logger.
  ASSERT_TRUE(process_->WaitForStderr("azure resource graph query", std::chrono::seconds(5)));
  // The wait above matches raw text; this flag also requires a JSON entry with exactly that
  // message. Lines that are not JSON parse to a discarded value and are passed over.
  bool logged = false;
  for (const auto& line : process_->StderrLines()) {
    auto entry = json::parse(line, nullptr, false);
    if (!entry.is_object() || entry.value("@message", "") != "azure resource graph query") continue;
    logged = true;
    EXPECT_EQ(entry["@level"], "debug");
    EXPECT_EQ(entry["logger"], "tsdb.azuremonitor");
    // Without trace export the call has no trace: the ID is empty.
    ASSERT_TRUE(entry.contains("traceID")) << line;
    EXPECT_EQ(entry["traceID"], "") << line;
  }
  EXPECT_TRUE(logged);

  auto doc = kv::test::ReadArrowIndependently(a.frames(0));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(kv::test::ArrowMetadata((*doc)["schema"]["metadata"], "refId"), "A");
  // The frame's meta, like each field's config below, is a JSON string inside the Arrow metadata,
  // so it needs a second parse.
  const json meta = json::parse(kv::test::ArrowMetadata((*doc)["schema"]["metadata"], "meta"));
  EXPECT_EQ(meta["executedQueryString"], "api-version=2021-06-01-preview");
  // Azure's own type names are kept here because the Arrow types cannot tell them apart: real,
  // decimal and number share Float64, while string, guid, timespan, object and dynamic share Utf8.
  EXPECT_EQ(meta["custom"]["azureColumnTypes"], (json{"string", "guid", "datetime", "integer", "long", "real",
                                                      "decimal", "number", "bool", "timespan", "object", "dynamic"}));

  const json& fields = (*doc)["schema"]["fields"];
  const std::vector<std::pair<std::string, std::string>> want = {
      {"name", "Utf8"},        {"id", "Utf8"},     {"createdTime", "Timestamp[NANOSECOND]"},
      {"cores", "Int32"},      {"diskBytes", "Int64"}, {"load", "Float64"},
      {"price", "Float64"},    {"score", "Float64"},   {"running", "Bool"},
      {"uptime", "Utf8"},      {"tags", "Utf8"},       {"properties", "Utf8"}};
  ASSERT_EQ(fields.size(), want.size());
  // The link carries the interpolated KQL, not the text with the macro. Spaces, quotes, brackets,
  // commas, "|", "<" and ">" are percent-encoded, but ":" and "=" stay as they are, so ">= "
  // becomes "%3E=%20".
  const std::string link = server_->ServiceURL("portal") + "/#blade/HubsExtension/ArgQueryBlade/query/" +
                           "Resources%20%7C%20where%20%5B%27createdTime%27%5D%20%3E=%20datetime%28%272024-05-01T10:"
                           "00:00Z%27%29%20and%20%5B%27createdTime%27%5D%20%3C=%20datetime%28%272024-05-01T11:00:00Z%"
                           "27%29%20%7C%20project%20name%2C%20id";
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(fields[i]["name"], want[i].first);
    EXPECT_EQ(fields[i]["type"], want[i].second);
    EXPECT_EQ(fields[i]["nullable"], true);
    const json config = json::parse(kv::test::ArrowMetadata(fields[i]["metadata"], "config"));
    ASSERT_EQ(config["links"].size(), 1u);
    EXPECT_EQ(config["links"][0]["title"], "View query in Azure Portal");
    EXPECT_EQ(config["links"][0]["targetBlank"], true);
    EXPECT_EQ(config["links"][0]["url"], link);
  }

  // The table comes back as it is, whatever the format: no reshaping.
  const json& columns = (*doc)["columns"];
  EXPECT_EQ((*doc)["numRows"], 2);
  // The second row has a name and nothing else, which is why the later pairs end in null.
  EXPECT_EQ(columns[0]["values"], (json{"vm-web-01", "vm-web-02"}));
  EXPECT_EQ(columns[1]["values"], (json{"0f8fad5b-d9cb-469f-a165-70867728950e", nullptr}));
  // Nanoseconds since the epoch: 1714557600123000000 is 2024-05-01T10:00:00.123Z, so the
  // milliseconds survive.
  EXPECT_EQ(columns[2]["values"], (json{"1714557600123000000", nullptr}));
  EXPECT_EQ(columns[3]["values"], (json{4, nullptr}));
  // This is 2^53 + 1, which a double would round to 9007199254740992; a string keeps the
  // comparison exact.
  EXPECT_EQ(columns[4]["values"], (json{"9007199254740993", nullptr})) << "every digit above 2^53 kept";
  EXPECT_EQ(columns[5]["values"], (json{0.75, nullptr}));
  EXPECT_EQ(columns[6]["values"], (json{12.5, nullptr}));
  EXPECT_EQ(columns[7]["values"], (json{3.5, nullptr}));
  EXPECT_EQ(columns[8]["values"], (json{true, nullptr}));
  EXPECT_EQ(columns[9]["values"], (json{"01:02:03", nullptr}));
  // Compared as parsed JSON, so member order and spacing do not matter; the null in the second row
  // is covered by the count below.
  EXPECT_EQ(json::parse(columns[10]["values"][0].get<std::string>()), (json{{"env", "prod"}, {"team", "web"}}));
  EXPECT_EQ(columns[11]["values"], (json{R"({"osType":"Linux"})", nullptr}));
  for (size_t i = 1; i < columns.size(); ++i) EXPECT_EQ(columns[i]["nullCount"], 1) << fields[i]["name"];
}

TEST_F(ResourceGraphQuery, FailedAndEmptyAnswersReachTheHost) {
  // Set once for the three cases: the first two meet a scripted fault instead, and the last gets
  // this table without rows.
  ASSERT_TRUE(server_->resourceGraph().SetAnswerFixture("Resources | take 0", "resourcegraph/resources_empty.json"));
  struct Case {
    std::string name;
    kv::fakeazure::Fault fault;  // status 0: no fault
    std::string error, source;
    int status;
  };
  // Both faults give the host status 500, so Azure's own code shows only in the error text. The
  // source differs: a 404 counts as downstream, a 413 as the plugin's, since the query it sent was
  // too large.
  const std::vector<Case> cases = {
      {"not found", {.status = 404, .body = "no such thing", .times = 1},
       "404 Not Found. Azure Resource Graph error: no such thing", "downstream", 500},
      {"too large", {.status = 413, .body = "query too large", .times = 1},
       "413 Payload Too Large. Azure Resource Graph error: query too large", "plugin", 500},
      {"no rows", {}, "", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what an earlier case scripted, so that the case without a fault really meets none.
    server_->ClearScripts();
    if (c.fault.status) server_->Script(kGraphPath, c.fault);
    auto resp = Run({{"A", "Resources | take 0"}});
    ASSERT_TRUE(resp.responses().contains("A"));
    const auto& a = resp.responses().at("A");
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(a.errorsource(), c.source);
    EXPECT_EQ(a.status(), c.status);
    EXPECT_EQ(a.frames_size(), 0);
  }
}

TEST_F(ResourceGraphQuery, UnreadableSecondQueryFailsTheWholeCall) {
  pluginv2::QueryDataRequest req;
  for (const char* ref : {"A", "B"}) {
    auto* q = req.add_queries();
    q->set_refid(ref);
    q->set_querytype("Azure Resource Graph");
    // A is well formed, while B has an array where the query text must be a string.
    q->set_json(std::string(ref) == "A" ? R"({"azureResourceGraph":{"query":"Resources"}})"
                                        : R"({"azureResourceGraph":{"query":["Resources"]}})");
  }
  auto resp = session_->QueryData(std::move(req));
  // The call itself fails, so A gets no answer either. The faults in the test above instead come
  // back as an error on one refId.
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("failed to decode the Azure Resource Graph query object from JSON: "),
            std::string::npos)
      << resp.error().Message();
}

TEST_F(ResourceGraphQuery, EditorQueryThroughTheProxy) {
  const std::string body = R"({"query":"Resources | summarize count() by type","subscriptions":[")" +
                           std::string(kSubscription) + R"("]})";
  pluginv2::CallResourceRequest req;
  req.set_method("POST");
  req.set_path("resourcegraph/providers/Microsoft.ResourceGraph/resources");
  // The path has no query string, so the api-version that Azure receives can only have come from
  // this URL.
  req.set_url("http://localhost:3000/api/datasources/uid/e2e-azmon/resources/"
              "resourcegraph/providers/Microsoft.ResourceGraph/resources?api-version=2021-06-01-preview");
  req.set_body(body);
  auto resp = session_->CallResource(std::move(req));
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_FALSE(resp->empty());
  EXPECT_EQ((*resp)[0].code(), 200);
  std::string answer;
  // An answer may be split over several messages: the status is read from the first, and the
  // bodies are joined in order before the comparison.
  for (const auto& m : *resp) answer += m.body();
  auto want = kv::fakeazure::Server::Fixture(kv::fakeazure::kDefaultResourceGraphFixture);
  ASSERT_TRUE(want);
  EXPECT_EQ(answer, *want);

  auto sent = server_->RequestsTo(kGraphPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "api-version=2021-06-01-preview");
  // The editor's body is passed on byte for byte, whereas a query's body is built by the plugin.
  EXPECT_EQ(sent[0].body, body);
  EXPECT_TRUE(sent[0].header.Get("Authorization").starts_with("Bearer "));
}

}  // namespace
