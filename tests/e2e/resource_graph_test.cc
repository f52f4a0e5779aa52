// Resource Graph queries and the editor's Resource Graph calls from the host
// through the real executable to fakeazure: the request Azure receives, the
// Arrow frames read back by an independent reader, and failed answers with
// their sources.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/entra.h"
#include "fakeazure/resource_graph.h"
#include "tests/support/arrow_reader.h"

namespace {

using nlohmann::json;

// Sends Resource Graph queries through the plugin and compares the exact request bodies, frames,
// notices, errors and log lines. ResourceGraphQuery turns pairs of refId and KQL into one call;
// ResourceGraphPaging builds on it with scripted pages, a row limit in the datasource settings and
// RunPaged, which condenses a call into one Answer. Answers, faults and settings stay in the
// server and the session from one table case to the next, so a loop sets or clears what its case
// depends on before it queries.
constexpr char kGraphPath[] = "/providers/Microsoft.ResourceGraph/resources";
constexpr char kSubscription[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

class ResourceGraphQuery : public e2e::AzurePluginSession {
 protected:
  // One query per (refId, KQL) over 2024-05-01 10:00 to 11:00 UTC.
  pluginv2::QueryDataResponse Run(const std::vector<std::pair<std::string, std::string>>& queries,
                                  const std::string& format = "table") {
    // The refId and query type go into the message and again into the JSON, while the time range
    // goes into the message alone. A failed call is reported here and comes back as an empty
    // response, which the callers notice by the missing answer.
    pluginv2::QueryDataRequest req;
    req.set_format(pluginv2::ARROW);
    for (const auto& [ref_id, kql] : queries) {
      auto* q = req.add_queries();
      q->set_refid(ref_id);
      q->set_querytype("Azure Resource Graph");
      q->mutable_timerange()->set_fromepochms(1714557600000);
      q->mutable_timerange()->set_toepochms(1714561200000);
      q->set_json(json{{"refId", ref_id},
                       {"queryType", "Azure Resource Graph"},
                       {"subscriptions", {kSubscription}},
                       {"azureResourceGraph", {{"query", kql}, {"resultFormat", format}}}}
                      .dump());
    }
    auto resp = session_->QueryData(std::move(req));
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : pluginv2::QueryDataResponse();
  }
};

TEST_F(ResourceGraphQuery, EveryColumnTypeAsAzureReceivesAndTheHostReadsIt) {
  // fakeazure answers any other query with a table of every column type.
  const std::string kql = "Resources | where $__timeFilter(createdTime) | project name, id";
  // Asks for "time_series" on purpose: the request to Azure must still say "table", and the frame
  // must come back without being reshaped.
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
  // The macro becomes two comparisons that include both ends of the query's time range, with the
  // column name in brackets and quotes.
  const std::string interpolated =
      "Resources | where ['createdTime'] >= datetime('2024-05-01T10:00:00Z') and ['createdTime'] <= "
      "datetime('2024-05-01T11:00:00Z') | project name, id";
  // Members sorted, Azure asked for a table, "<" and ">" escaped.
  EXPECT_EQ(sent[0].body,
            R"x({"options":{"resultFormat":"table"},"query":"Resources | where ['createdTime'] \u003e= )x"
            R"x(datetime('2024-05-01T10:00:00Z') and ['createdTime'] \u003c= datetime('2024-05-01T11:00:00Z') )x"
            R"x(| project name, id","subscriptions":["9f8e7d6c-5b4a-4321-9876-0123456789ab"]})x");
  EXPECT_EQ(json::parse(sent[0].body)["query"], interpolated);
  const std::string auth = sent[0].header.Get("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer "));
  auto issued = server_->entra().Lookup(auth.substr(7));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->client_id, kClient);

  // The query is logged by the datasource logger.
  ASSERT_TRUE(process_->WaitForStderr("azure resource graph query", std::chrono::seconds(5)));
  // The wait above finds the text anywhere in stderr. The flag makes sure that the loop has met a
  // JSON entry with that very message; otherwise its checks could all be skipped unseen.
  bool logged = false;
  for (const auto& line : process_->StderrLines()) {
    // With false as the last argument a line that is not JSON gives a discarded value instead of
    // an exception.
    auto entry = json::parse(line, nullptr, false);
    // is_object() has to come first: value() throws on anything but an object, and stderr may hold
    // other lines.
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
  const json meta = json::parse(kv::test::ArrowMetadata((*doc)["schema"]["metadata"], "meta"));
  // The executed query string is the URL's query part, not the KQL.
  EXPECT_EQ(meta["executedQueryString"], "api-version=2021-06-01-preview");
  // The types as Azure names them, in column order. Several share one Arrow type below, so this
  // list is what still tells a guid from a string.
  EXPECT_EQ(meta["custom"]["azureColumnTypes"], (json{"string", "guid", "datetime", "integer", "long", "real",
                                                      "decimal", "number", "bool", "timespan", "object", "dynamic"}));

  const json& fields = (*doc)["schema"]["fields"];
  // Integer gives Int32 and long Int64; real, decimal and number give Float64. Guid, timespan,
  // object and dynamic travel as text.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"name", "Utf8"},        {"id", "Utf8"},     {"createdTime", "Timestamp[NANOSECOND]"},
      {"cores", "Int32"},      {"diskBytes", "Int64"}, {"load", "Float64"},
      {"price", "Float64"},    {"score", "Float64"},   {"running", "Bool"},
      {"uptime", "Utf8"},      {"tags", "Utf8"},       {"properties", "Utf8"}};
  ASSERT_EQ(fields.size(), want.size());
  // The link carries the query after the macro was expanded. Spaces, quotes, brackets, commas,
  // "|", "<" and ">" are percent-encoded, while "=", ":" and "-" stay as they are.
  const std::string link = server_->ServiceURL("portal") + "/#blade/HubsExtension/ArgQueryBlade/query/" +
                           "Resources%20%7C%20where%20%5B%27createdTime%27%5D%20%3E=%20datetime%28%272024-05-01T10:"
                           "00:00Z%27%29%20and%20%5B%27createdTime%27%5D%20%3C=%20datetime%28%272024-05-01T11:00:00Z%"
                           "27%29%20%7C%20project%20name%2C%20id";
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(fields[i]["name"], want[i].first);
    EXPECT_EQ(fields[i]["type"], want[i].second);
    // Holds for name as well, although that column has no null in this answer.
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
  EXPECT_EQ(columns[0]["values"], (json{"vm-web-01", "vm-web-02"}));
  EXPECT_EQ(columns[1]["values"], (json{"0f8fad5b-d9cb-469f-a165-70867728950e", nullptr}));
  // 1714557600123 ms, that is 10:00:00.123 UTC: the fraction of a second survives.
  EXPECT_EQ(columns[2]["values"], (json{"1714557600123000000", nullptr}));
  EXPECT_EQ(columns[3]["values"], (json{4, nullptr}));
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. The reader gives
  // 64-bit integers as text, so the comparison loses nothing either.
  EXPECT_EQ(columns[4]["values"], (json{"9007199254740993", nullptr})) << "every digit above 2^53 kept";
  EXPECT_EQ(columns[5]["values"], (json{0.75, nullptr}));
  EXPECT_EQ(columns[6]["values"], (json{12.5, nullptr}));
  EXPECT_EQ(columns[7]["values"], (json{3.5, nullptr}));
  EXPECT_EQ(columns[8]["values"], (json{true, nullptr}));
  EXPECT_EQ(columns[9]["values"], (json{"01:02:03", nullptr}));
  // Parsed before comparing, so the order of the keys and the spacing inside the text do not
  // matter here. The second row is covered by the null count below.
  EXPECT_EQ(json::parse(columns[10]["values"][0].get<std::string>()), (json{{"env", "prod"}, {"team", "web"}}));
  EXPECT_EQ(columns[11]["values"], (json{R"({"osType":"Linux"})", nullptr}));
  // Starts at 1 because name is filled in both rows; in the other columns the second row is null.
  for (size_t i = 1; i < columns.size(); ++i) EXPECT_EQ(columns[i]["nullCount"], 1) << fields[i]["name"];
}

TEST_F(ResourceGraphQuery, FailedAndEmptyAnswersReachTheHost) {
  // Ties an answer without rows to this one query text; the cases below must send the same text to
  // get it.
  ASSERT_TRUE(server_->resourceGraph().SetAnswerFixture("Resources | take 0", "resourcegraph/resources_empty.json"));
  struct Case {
    std::string name;
    kv::fakeazure::Fault fault;  // status 0: no fault
    std::string error, source;
    int status;
  };
  // Both HTTP failures give status 500 in the answer, not Azure's own code, but their sources
  // differ: 404 counts as downstream and 413 as plugin. An answer without rows is a success with
  // status 200 and no frame at all.
  const std::vector<Case> cases = {
      {"not found", {.status = 404, .body = "no such thing", .times = 1},
       "404 Not Found. Azure Resource Graph error: no such thing", "downstream", 500},
      {"too large", {.status = 413, .body = "query too large", .times = 1},
       "413 Payload Too Large. Azure Resource Graph error: query too large", "plugin", 500},
      {"no rows", {}, "", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops any script of the case before, so that the last case reaches the empty answer.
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
    // A is readable and B has a list where the query text belongs. The good first query shows that
    // one unreadable query fails the call as a whole instead of giving B an error of its own.
    q->set_json(std::string(ref) == "A" ? R"({"azureResourceGraph":{"query":"Resources"}})"
                                        : R"({"azureResourceGraph":{"query":["Resources"]}})");
  }
  auto resp = session_->QueryData(std::move(req));
  ASSERT_FALSE(resp);
  // The text after the colon comes from the JSON decoding and is left open.
  EXPECT_NE(resp.error().Message().find("failed to decode the Azure Resource Graph query object from JSON: "),
            std::string::npos)
      << resp.error().Message();
}

// Answers of several pages, and the datasource's row limit.
class ResourceGraphPaging : public ResourceGraphQuery {
 protected:
  // Serves both as the query sent and as the key under which the fake's pages are stored, so the
  // two cannot drift apart. The columns come from Page, not from this projection.
  static constexpr char kKQL[] = "Resources | project id, name";

  // A page of rows [from, to): ("/vm/<i>", i) under the columns id:string,
  // n:long; `extra` is merged in ("$skipToken", "resultTruncated").
  static std::string Page(int from, int to, const json& extra = json::object(),
                          const json& columns = json::array({{{"name", "id"}, {"type", "string"}},
                                                             {{"name", "n"}, {"type", "long"}}})) {
    // Starts as an array, so that an empty range gives "rows":[] and not null.
    json rows = json::array();
    // Page(10, 12) gives ["/vm/10",10] and ["/vm/11",11]. The numbers go on from page to page, so
    // a lost, repeated or misplaced row shows in the values.
    for (int i = from; i < to; ++i) rows.push_back({"/vm/" + std::to_string(i), i});
    json page = {{"totalRecords", to - from}, {"count", to - from}, {"data", {{"columns", columns}, {"rows", rows}}}};
    // Merges at the top level, beside "data", so a key in extra would also replace one of the
    // page's own keys.
    page.update(extra);
    return page.dump();
  }

  // Sets jsonData "resourceGraphRowLimit" (null: removes it) and has the
  // plugin rebuild the datasource.
  void SetRowLimit(const json& limit) {
    // Edits the context that the session sends with its calls, so the limit stays in force for the
    // rest of the test until it is set again.
    auto* ds = session_->plugin_context.mutable_datasourceinstancesettings();
    json settings = json::parse(ds->jsondata());
    if (limit.is_null()) {
      // Removes the key instead of storing a JSON null, which is how the default limit is reached.
      settings.erase("resourceGraphRowLimit");
    } else {
      settings["resourceGraphRowLimit"] = limit;
    }
    ds->set_jsondata(settings.dump());
    // The new settings go with a later update time, which marks the datasource as changed since
    // the last call.
    ds->set_lastupdatedms(ds->lastupdatedms() + 1);
  }

  // Scripts `fault` for the request after the next one only: the next
  // request takes a pass-through script that arms the real one.
  void FailSecondRequest(kv::fakeazure::Fault fault) {
    fault.times = 1;
    // The callback runs while the first request is being handled, after this function has
    // returned, so fault is captured by value. Arming it only then keeps it from hitting the first
    // request.
    server_->Script(kGraphPath, {.times = 1, .before_answer = [this, fault] { server_->Script(kGraphPath, fault); }});
  }

  struct Answer {
    std::string error, source;
    int status = 0;
    json doc;  // the frame as the independent reader reads it; null without one
    // Starts as an empty array, so an answer without notices compares equal to json::array().
    json notices = json::array();
    size_t requests = 0;
  };

  Answer RunPaged() {
    // Forgets the requests of earlier runs, so that the count below belongs to this call alone.
    server_->ClearRequests();
    auto resp = Run({{"A", kKQL}});
    Answer out;
    // Taken before the early returns, so failed answers report their requests too.
    out.requests = server_->RequestsTo(kGraphPath).size();
    if (!resp.responses().contains("A")) {
      // ASSERT cannot be used in a function that returns a value, so the failure is added by hand.
      ADD_FAILURE() << "no answer A";
      return out;
    }
    const auto& a = resp.responses().at("A");
    out.error = a.error();
    out.source = a.errorsource();
    out.status = a.status();
    // Failed queries leave here with doc still null, which the tests check to rule out a partial
    // table.
    if (a.frames_size() == 0) return out;
    EXPECT_EQ(a.frames_size(), 1);
    auto doc = kv::test::ReadArrowIndependently(a.frames(0));
    if (!doc) {
      ADD_FAILURE() << doc.error().Message();
      return out;
    }
    out.doc = std::move(*doc);
    const json meta = json::parse(kv::test::ArrowMetadata(out.doc["schema"]["metadata"], "meta"));
    // Metadata without "notices" and an empty list end up the same.
    if (meta.contains("notices")) out.notices = meta["notices"];
    return out;
  }

  static json Warning(const std::string& text) { return {{"severity", "warning"}, {"text", text}}; }
};

TEST_F(ResourceGraphPaging, ThreePagesInOrderWithTheExactBodies) {
  // The second token needs escaping in the body as every text does.
  server_->resourceGraph().SetPages(kKQL, {Page(0, 1000, {{"$skipToken", "ew0KICAiJGlkIjogIjEiDQp9"}}),
                                           Page(1000, 2000, {{"$skipToken", "next<2>&"}}),
                                           Page(2000, 2400, {{"$skipToken", ""}})});
  const Answer a = RunPaged();
  ASSERT_EQ(a.error, "");
  ASSERT_TRUE(a.doc.is_object());

  const auto sent = server_->RequestsTo(kGraphPath);
  ASSERT_EQ(sent.size(), 3u);
  // The tail that the three bodies share. They differ in "$skipToken" alone, which comes before
  // "resultFormat" because "$" sorts ahead of the letters.
  const std::string rest = R"("resultFormat":"table"},"query":"Resources | project id, name","subscriptions":[")" +
                           std::string(kSubscription) + R"("]})";
  EXPECT_EQ(sent[0].body, R"({"options":{)" + rest);
  EXPECT_EQ(sent[1].body, R"({"options":{"$skipToken":"ew0KICAiJGlkIjogIjEiDQp9",)" + rest);
  // The token next<2>& of the second page, with "<", ">" and "&" escaped. The empty token of the
  // third page ends the paging, so there is no fourth request.
  EXPECT_EQ(sent[2].body, R"({"options":{"$skipToken":"next\u003c2\u003e\u0026",)" + rest);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.raw_path, kGraphPath);
    EXPECT_EQ(r.query, "api-version=2021-06-01-preview");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  }

  // Every row once, in the order of the pages; one frame with the first
  // request's executed query and the portal link; no notice.
  EXPECT_EQ(a.doc["numRows"], 2400);
  const json& ids = a.doc["columns"][0]["values"];
  const json& ns = a.doc["columns"][1]["values"];
  // Keeps the loop below from reading past the end of a shorter answer.
  ASSERT_EQ(ids.size(), 2400u);
  for (int i = 0; i < 2400; ++i) {
    ASSERT_EQ(ids[i], "/vm/" + std::to_string(i)) << i;
    ASSERT_EQ(ns[i], std::to_string(i)) << i;
  }
  const json meta = json::parse(kv::test::ArrowMetadata(a.doc["schema"]["metadata"], "meta"));
  EXPECT_EQ(meta["executedQueryString"], "api-version=2021-06-01-preview");
  EXPECT_EQ(a.notices, json::array());
  const json config = json::parse(kv::test::ArrowMetadata(a.doc["schema"]["fields"][1]["metadata"], "config"));
  ASSERT_EQ(config["links"].size(), 1u);
  EXPECT_EQ(config["links"][0]["url"], server_->ServiceURL("portal") +
                                           "/#blade/HubsExtension/ArgQueryBlade/query/"
                                           "Resources%20%7C%20project%20id%2C%20name");

  // One debug line per extra page, with its number and the rows so far.
  ASSERT_TRUE(process_->WaitForStderr("azure resource graph page", std::chrono::seconds(5)));
  std::vector<std::pair<int, int>> logged;
  for (const auto& line : process_->StderrLines()) {
    auto entry = json::parse(line, nullptr, false);
    if (!entry.is_object() || entry.value("@message", "") != "azure resource graph page") continue;
    EXPECT_EQ(entry["@level"], "debug");
    logged.emplace_back(entry["page"].get<int>(), entry["rows"].get<int>());
  }
  // Rows are counted over the pages so far: 1000 + 1000 = 2000 after page 2, and 400 more give
  // 2400 after page 3. The first page has no line of its own.
  EXPECT_EQ(logged, (std::vector<std::pair<int, int>>{{2, 2000}, {3, 2400}}));
}

TEST_F(ResourceGraphPaging, TheRowLimitAndItsNotice) {
  struct Case {
    std::string name;
    json limit;  // null: not set
    size_t page_size;  // the fake's pages (0: one page)
    int rows;          // in Azure's whole answer
    size_t requests;
    int want_rows;
    json notices;
  };
  // Paging stops once the limit is reached. With 2500 and pages of 1000, three requests bring 3000
  // rows and the last 500 are cut. The notice appears when rows were cut or a token was left: 2000
  // of 12000 gets one after two full pages, 3000 of exactly 3000 does not. Without a setting the
  // limit is 10000. A float with a whole value, such as 2e3, is accepted.
  const std::vector<Case> cases = {
      {"default", nullptr, 1000, 12000, 10, 10000, {Warning("The number of results in the result set has been limited to 10,000.")}},
      {"set within a page", 2500, 1000, 12000, 3, 2500, {Warning("The number of results in the result set has been limited to 2,500.")}},
      {"reached with a token left", 2000, 1000, 12000, 2, 2000, {Warning("The number of results in the result set has been limited to 2,000.")}},
      {"reached by the last page", 3000, 1000, 3000, 3, 3000, json::array()},
      {"below the limit", 1000000, 400, 1000, 3, 1000, json::array()},
      {"first page above the limit", 5, 0, 1000, 1, 5, {Warning("The number of results in the result set has been limited to 5.")}},
      {"limit written as a float", 2e3, 1000, 3000, 2, 2000, {Warning("The number of results in the result set has been limited to 2,000.")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each case, also when it is null, since the limit of the case before is still in the
    // session.
    SetRowLimit(c.limit);
    server_->resourceGraph().SetAnswer(kKQL, Page(0, c.rows));
    server_->resourceGraph().SetPageSize(c.page_size);
    const Answer a = RunPaged();
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.requests, c.requests);
    ASSERT_TRUE(a.doc.is_object());
    EXPECT_EQ(a.doc["numRows"], c.want_rows);
    const json& ids = a.doc["columns"][0]["values"];
    ASSERT_EQ(ids.size(), static_cast<size_t>(c.want_rows));
    // Rows are numbered from 0, so 2500 kept rows end with "/vm/2499".
    EXPECT_EQ(ids.back(), "/vm/" + std::to_string(c.want_rows - 1)) << "the first rows are kept";
    EXPECT_EQ(a.notices, c.notices);
  }
}

TEST_F(ResourceGraphPaging, AnInvalidRowLimitFailsEveryQueryAndSendsNothing) {
  // 0 and 1000001 lie just outside the allowed range, and "5000" is refused because it is text,
  // not a number. The second item is how the error message writes the value: the large number with
  // an exponent, the object as map[rows:10].
  const std::vector<std::pair<json, std::string>> cases = {
      {"many", "many"}, {1.5, "1.5"},   {0, "0"},       {-3, "-3"},        {1000001, "1.000001e+06"},
      {"5000", "5000"}, {true, "true"}, {json::array({10}), "[10]"}, {json::object({{"rows", 10}}), "map[rows:10]"},
  };
  for (const auto& [limit, text] : cases) {
    SCOPED_TRACE(limit.dump());
    SetRowLimit(limit);
    const Answer a = RunPaged();
    EXPECT_EQ(a.error, "invalid resourceGraphRowLimit " + text + ": must be an integer from 1 to 1000000");
    EXPECT_EQ(a.source, "downstream");
    // The limit is checked before Azure is asked anything.
    EXPECT_EQ(a.requests, 0u);
    EXPECT_TRUE(a.doc.is_null());
  }
}

TEST_F(ResourceGraphPaging, AFailingLaterPageFailsTheQueryAsAFailingFirstPage) {
  using kv::fakeazure::Fault;
  struct Case {
    std::string name;
    Fault fault;
  };
  // Fits failures of the HTTP status as well as answers whose body cannot be read. The number of
  // uses is left out here, since both ways of scripting the fault below set it to one.
  const std::vector<Case> cases = {
      {"not found", {.status = 404, .body = "no such page"}},
      {"throttled", {.status = 429, .body = R"({"error":{"code":"RateLimiting"}})"}},
      {"payload too large", {.status = 413, .body = "too large"}},
      {"not JSON", {.kind = Fault::Kind::kBadJSON}},
      {"body cut short", {.kind = Fault::Kind::kTruncated, .body = Page(0, 10)}},
  };
  // Three pages of 1000 rows, so there is a second request to fail.
  server_->resourceGraph().SetAnswer(kKQL, Page(0, 3000));
  server_->resourceGraph().SetPageSize(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearScripts();
    // The case is const, so the count is set on a copy.
    Fault once = c.fault;
    once.times = 1;
    server_->Script(kGraphPath, once);
    const Answer first = RunPaged();
    // Makes sure the first run did fail; two empty errors would otherwise compare equal below.
    ASSERT_NE(first.error, "");
    // A single request: neither a second try nor a further page follows the failure.
    EXPECT_EQ(first.requests, 1u);

    server_->ClearScripts();
    // Now the first page succeeds and the same fault meets the second. Error, source and status
    // must match the run above, so a user sees no difference between the two.
    FailSecondRequest(c.fault);
    const Answer later = RunPaged();
    EXPECT_EQ(later.requests, 2u);
    EXPECT_EQ(later.error, first.error);
    EXPECT_EQ(later.source, first.source);
    EXPECT_EQ(later.status, first.status);
    EXPECT_TRUE(later.doc.is_null()) << "no partial table";
  }
  server_->ClearScripts();
}

TEST_F(ResourceGraphPaging, APageWithOtherColumnsFailsTheQuery) {
  // Three ways to differ from the default columns id:string and n:long: another name with the same
  // type, another type under the same name, and a missing column.
  const json renamed = {{{"name", "id"}, {"type", "string"}}, {{"name", "count"}, {"type", "long"}}};
  const json retyped = {{{"name", "id"}, {"type", "string"}}, {{"name", "n"}, {"type", "int"}}};
  const json fewer = {{{"name", "id"}, {"type", "string"}}};
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    int page;
  };
  // The number is that of the page that differs, counted from 1. On page 3 the change comes after
  // a second page that still matched.
  const std::vector<Case> cases = {
      {"renamed on page 2", {Page(0, 10, {{"$skipToken", "a"}}), Page(10, 20, json::object(), renamed)}, 2},
      {"retyped on page 3",
       {Page(0, 10, {{"$skipToken", "a"}}), Page(10, 20, {{"$skipToken", "b"}}), Page(20, 30, json::object(), retyped)}, 3},
      {"a column fewer on page 2", {Page(0, 10, {{"$skipToken", "a"}}), Page(10, 20, json::object(), fewer)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->resourceGraph().SetPages(kKQL, c.pages);
    const Answer a = RunPaged();
    EXPECT_EQ(a.error, "Azure Resource Graph answered page " + std::to_string(c.page) + " with other columns than page 1");
    EXPECT_EQ(a.source, "downstream");
    // Paging ends at the page that differs, so the number of requests equals its number.
    EXPECT_EQ(a.requests, static_cast<size_t>(c.page));
    EXPECT_TRUE(a.doc.is_null());
  }
}

TEST_F(ResourceGraphPaging, ATruncatedResultWithoutTokenSaysHowToGetEveryRow) {
  const json hint = Warning(
      "Azure Resource Graph truncated the result: add the id column to the query's projection to receive every row.");
  struct Case {
    std::string name;
    json limit;
    std::vector<std::string> pages;
    json notices;
  };
  // The flag may be text or a boolean, and the text "false" counts as false although it is not
  // empty. One "true" on the last page is enough for the hint. In the last case a token is still
  // left when the limit of 5 is reached, so the row limit notice stands alone, without the hint.
  const std::vector<Case> cases = {
      {"the text true", nullptr, {Page(0, 5, {{"resultTruncated", "true"}})}, {hint}},
      {"the boolean", nullptr, {Page(0, 5, {{"resultTruncated", true}})}, {hint}},
      {"on the last page", nullptr,
       {Page(0, 5, {{"$skipToken", "a"}, {"resultTruncated", "false"}}), Page(5, 9, {{"resultTruncated", "true"}})},
       {hint}},
      {"the text false", nullptr, {Page(0, 5, {{"resultTruncated", "false"}})}, json::array()},
      {"a token left at the limit", 5, {Page(0, 5, {{"$skipToken", "a"}, {"resultTruncated", "true"}}), Page(5, 9)},
       {Warning("The number of results in the result set has been limited to 5.")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Null takes the setting out again, so these cases run with the default limit.
    SetRowLimit(c.limit);
    server_->resourceGraph().SetPages(kKQL, c.pages);
    const Answer a = RunPaged();
    ASSERT_EQ(a.error, "");
    ASSERT_TRUE(a.doc.is_object());
    EXPECT_EQ(a.notices, c.notices);
  }
}

TEST_F(ResourceGraphQuery, EditorQueryThroughTheProxy) {
  const std::string body = R"({"query":"Resources | summarize count() by type","subscriptions":[")" +
                           std::string(kSubscription) + R"("]})";
  pluginv2::CallResourceRequest req;
  req.set_method("POST");
  req.set_path("resourcegraph/providers/Microsoft.ResourceGraph/resources");
  // The query string is given in the URL alone; the path above has none. Azure must still receive
  // the api-version.
  req.set_url("http://localhost:3000/api/datasources/uid/e2e-azmon/resources/"
              "resourcegraph/providers/Microsoft.ResourceGraph/resources?api-version=2021-06-01-preview");
  req.set_body(body);
  auto resp = session_->CallResource(std::move(req));
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_FALSE(resp->empty());
  EXPECT_EQ((*resp)[0].code(), 200);
  std::string answer;
  // The answer may be split over several messages, and only their bodies joined together make up
  // the whole. The status is read from the first.
  for (const auto& m : *resp) answer += m.body();
  auto want = kv::fakeazure::Server::Fixture(kv::fakeazure::kDefaultResourceGraphFixture);
  ASSERT_TRUE(want);
  // Compared byte for byte with the fixture: the proxy passes Azure's answer on without turning it
  // into a frame.
  EXPECT_EQ(answer, *want);

  auto sent = server_->RequestsTo(kGraphPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "api-version=2021-06-01-preview");
  // The body is forwarded unchanged as well, unlike a query sent through Run, whose body the
  // plugin writes itself. The call reaches Azure without the "resourcegraph" prefix and with a
  // token added.
  EXPECT_EQ(sent[0].body, body);
  EXPECT_TRUE(sent[0].header.Get("Authorization").starts_with("Bearer "));
}

}  // namespace
