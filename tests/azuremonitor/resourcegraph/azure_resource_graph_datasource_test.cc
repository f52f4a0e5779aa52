// Resource Graph queries against fakeazure: the request Azure receives, the
// table it answers turned into one frame with the portal link, and the
// failures, per query or for the whole call, with their sources.
#include "azuremonitor/resourcegraph/azure_resource_graph_datasource.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "azuremonitor/resourcegraph/request.h"
#include "azuremonitor/resourcegraph/row_limit.h"
#include "azuremonitor/route_names.h"
#include "fakeazure/resource_graph.h"
#include "fakeazure/server.h"
#include "sdk/backend/error_source.h"
#include "sdk/data/frame.h"
#include "sdk/data/frame_meta.h"
#include "tests/support/fake_azure_datasource.h"

namespace kv::azmon::resourcegraph {
namespace {

namespace backend = sdk::backend;
using nlohmann::json;

// Runs Resource Graph queries through the executor against an in-process fake and checks both
// ends: the request recorded there, and the frames or errors that come back. Doc and Query build
// the input, Run sends it with the HTTP client and service URL of the datasource held in ds_, and
// Sent reads back what arrived. A fault can land in two places, in the DataResponse of one query
// or in the Result of the whole call, and the tests keep the two apart. Answers, scripts and
// recorded requests live on server_ for the length of a test, so loops that count requests clear
// them first. The row limit, the request builder and the portal link are tested as plain
// functions, without the fixture.
constexpr char kVMs[] = "Resources | where type =~ 'microsoft.compute/virtualmachines' | project name, location";
// Written without a question mark, because it is compared both with the recorded query string and
// with the ExecutedQueryString of a frame.
constexpr char kApiVersion[] = "api-version=2021-06-01-preview";

// Holds one datasource and one executor per test. The executor gets everything about the
// datasource as arguments of Run, so a test can replace ds_ and keep executor_.
class ResourceGraphTest : public test::FakeAzureDatasourceTest {
 protected:
  // The base SetUp must come first: Build, logs_ and server_ are used right after it.
  void SetUp() override {
    test::FakeAzureDatasourceTest::SetUp();
    // A failed ASSERT leaves only the function it stands in, so a fatal failure in the base SetUp
    // would otherwise let this one run on with a half-built fixture.
    ASSERT_FALSE(HasFatalFailure());
    ds_ = Build();
    ASSERT_TRUE(ds_);
    // The executor logs into logs_, which is how a test can find a message such as "paging
    // stopped".
    executor_ = std::make_shared<AzureResourceGraphDatasource>(sdk::log::Logger(logs_));
    auto fixture = fakeazure::Server::Fixture("resourcegraph/vms_by_location.json");
    ASSERT_TRUE(fixture) << fixture.error().Message();
    // The answer is registered under the exact text of kVMs. Tests that look at the frames of
    // another query register an answer for that text themselves.
    server_->resourceGraph().SetAnswer(kVMs, *fixture);
  }

  // A query over 2024-05-01 10:00 to 10:30 UTC.
  static backend::DataQuery Query(const std::string& ref, const json& doc) {
    backend::DataQuery q;
    q.RefID = ref;
    q.QueryType = kAzureResourceGraph;
    // Both ends are milliseconds since the Unix epoch, 1,800,000 apart. The macro case below
    // expects them as 10:00:00Z and 10:30:00Z, so a change here has to be made there too.
    q.TimeRange.From = backend::Time(std::chrono::milliseconds(1714557600000));
    q.TimeRange.To = backend::Time(std::chrono::milliseconds(1714559400000));
    // The document travels as text, which lets tests overwrite q.JSON with something that is not a
    // valid document.
    q.JSON = doc.dump();
    return q;
  }

  // An empty format leaves resultFormat out of the document instead of sending "". The refId
  // inside is "A" even for a query called "B"; answers are still found under "B", so they are
  // keyed by the RefID of the DataQuery.
  static json Doc(const std::string& kql, const std::string& format = "") {
    json d = {{"refId", "A"}, {"queryType", kAzureResourceGraph}, {"azureResourceGraph", {{"query", kql}}}};
    if (!format.empty()) d["azureResourceGraph"]["resultFormat"] = format;
    return d;
  }

  // An empty url stands for the service's own URL. A false Result means the whole call failed; the
  // fault of a single query is found in its DataResponse, so a caller has to check both.
  Result<backend::QueryDataResponse> Run(const std::vector<backend::DataQuery>& queries, std::string url = "") {
    const auto& svc = ds_->info().Services.at(kAzureResourceGraph);
    return executor_->ExecuteTimeSeriesQuery(HostContext(), queries, ds_->info(), svc.HTTPClient,
                                             url.empty() ? svc.URL : url, false);
  }

  // Runs one query that must succeed and returns its answer.
  backend::DataResponse RunOne(const json& doc) {
    auto resp = Run({Query("A", doc)});
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. The early
    // return below then keeps a failed Result from being dereferenced.
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    const auto& a = resp->Responses.at("A");
    EXPECT_FALSE(a.Error) << a.Error.Message();
    // Returned by value, as resp ends with this function. A query error is reported above, but the
    // answer is still handed to the caller.
    return a;
  }

  // Filtering by path keeps other traffic to the same fake out of the counts. Tests that must show
  // that nothing at all was sent ask server_->Requests() instead.
  std::vector<fakeazure::RecordedRequest> Sent() const { return server_->RequestsTo(fakeazure::kResourceGraphPath); }

  // Takes the query already escaped, so that a test spells out the expected escaping and does not
  // compute it with the code under test.
  std::string PortalLink(const std::string& escaped_query) const {
    return server_->ServiceURL("portal") + "/#blade/HubsExtension/ArgQueryBlade/query/" + escaped_query;
  }

  // Run reads the settings, the client and the URL from here at each call, so assigning a new
  // datasource takes effect with the next query.
  std::shared_ptr<DataSource> ds_;
  std::shared_ptr<AzureResourceGraphDatasource> executor_;
};

// Compares the body as text, not as parsed JSON, so the order of the members and the way
// characters are escaped are part of what is checked.
TEST_F(ResourceGraphTest, RequestAsAzureReceivesIt) {
  struct Case {
    std::string name;
    json doc;
    std::string body;
  };
  // Common start of the expected bodies. It stops after the colon of "query"; a case adds the
  // quoted query and then the subscriptions.
  const std::string options = R"({"options":{"resultFormat":"table"},"query":)";
  // Takes the document by value and changes that copy. The member is set at the top level, beside
  // azureResourceGraph, which is where subscriptions are read from.
  auto with = [](json doc, const std::string& key, json value) {
    doc[key] = std::move(value);
    return doc;
  };
  const std::vector<Case> cases = {
      {"listed subscriptions", with(Doc(kVMs), "subscriptions", {"sub-1", "sub-2"}),
       options + json(kVMs).dump() + R"(,"subscriptions":["sub-1","sub-2"]})"},
      {"no subscriptions: null, and Azure searches them all", Doc(kVMs),
       options + json(kVMs).dump() + R"(,"subscriptions":null})"},
      {"subscriptions null", with(Doc(kVMs), "subscriptions", nullptr),
       options + json(kVMs).dump() + R"(,"subscriptions":null})"},
      {"an empty list stays a list", with(Doc(kVMs), "subscriptions", json::array()),
       options + json(kVMs).dump() + R"(,"subscriptions":[]})"},
      {"members matched without regard to case", with(Doc(kVMs), "Subscriptions", {"sub-3"}),
       options + json(kVMs).dump() + R"(,"subscriptions":["sub-3"]})"},
      {"<, > and & escaped", Doc("Resources | where a < 1 and b > 2 and c == '&'"),
       options + R"("Resources | where a \u003c 1 and b \u003e 2 and c == '\u0026'","subscriptions":null})"},
      {"macros with the timestamp column", Doc("Resources | where $__timeFilter()"),
       options + R"x("Resources | where ['timestamp'] \u003e= datetime('2024-05-01T10:00:00Z') and ['timestamp'] )x"
                 R"x(\u003c= datetime('2024-05-01T10:30:00Z')","subscriptions":null})x"},
      {"no query object: an empty query", json{{"refId", "A"}, {"subscriptions", {"s"}}},
       options + R"("","subscriptions":["s"]})"},
      {"a logs format still asks Azure for a table", with(Doc(kVMs, "logs"), "subscriptions", {"s"}),
       options + json(kVMs).dump() + R"(,"subscriptions":["s"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the requests of earlier cases would add up and the count of one below would
    // fail from the second case on.
    server_->ClearRequests();
    auto resp = Run({Query("A", c.doc)});
    // Only the call as a whole has to succeed. This test looks at what was sent and leaves the
    // answer to query "A" unchecked.
    ASSERT_TRUE(resp) << resp.error().Message();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The recorded query string comes without its question mark and must hold the API version and
    // nothing else.
    EXPECT_EQ(sent[0].query, kApiVersion);
    EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
    EXPECT_TRUE(sent[0].header.Get("Authorization").starts_with("Bearer "));
    EXPECT_EQ(sent[0].body, c.body);
  }
}

TEST_F(ResourceGraphTest, TableBecomesOneFrameWithThePortalLink) {
  // Whatever format the frame is wanted in, Azure is asked for a table, and
  // the table comes back as it is (no reshaping of time series).
  for (const std::string format : {"", "table", "time_series"}) {
    // The first format is empty, which makes Doc leave resultFormat out, so the default is covered
    // along with the two named formats.
    SCOPED_TRACE("format " + format);
    server_->ClearRequests();
    const auto a = RunOne(Doc(kVMs, format));
    ASSERT_EQ(a.Frames.size(), 1u);
    const auto& frame = *a.Frames[0];
    // Asserted, not expected, because the loop below indexes Fields up to 3.
    ASSERT_EQ(frame.Fields.size(), 4u);
    EXPECT_EQ(frame.Rows(), 3u);
    const std::vector<std::string> names = {"name", "location", "vmSize", "cores"};
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(frame.Fields[i]->Name, names[i]);
    ASSERT_TRUE(frame.Meta);
    // The executed query string is that of the request URL, not the text of the Resource Graph
    // query.
    EXPECT_EQ(frame.Meta->ExecutedQueryString, kApiVersion);
    // In the escaped query a blank becomes %20, the pipe %7C, the quote %27, the slash %2F and the
    // comma %2C, while = and ~ stay as they are.
    const std::string link = PortalLink(
        "Resources%20%7C%20where%20type%20=~%20%27microsoft.compute%2Fvirtualmachines%27%20%7C%20"
        "project%20name%2C%20location");
    // The link is set on each field, not on the frame, so every column has to carry exactly one,
    // with the same URL.
    for (const auto& field : frame.Fields) {
      SCOPED_TRACE(field->Name);
      ASSERT_TRUE(field->Config);
      ASSERT_EQ(field->Config->Links.size(), 1u);
      EXPECT_EQ(field->Config->Links[0].Title, "View query in Azure Portal");
      EXPECT_TRUE(field->Config->Links[0].TargetBlank);
      EXPECT_EQ(field->Config->Links[0].URL, link);
    }
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].body.starts_with(R"({"options":{"resultFormat":"table"},)")) << sent[0].body;
  }
}

TEST_F(ResourceGraphTest, LogsFormatIsCappedLikeLogResults) {
  // 30,001 rows under a row limit above them: the "logs" format gets the log
  // cap and its notice (and no other), other formats every row.
  ds_ = Build(R"(,"resourceGraphRowLimit":50000)");
  // The raised limit matters: with the default of 10000, which AcceptedSettings shows, the answer
  // would be over the row limit before the log cap of 30,000 could be seen.
  ASSERT_TRUE(ds_);
  std::string body = R"({"data":{"columns":[{"name":"n","type":"long"}],"rows":[)";
  // The loop includes 30000, which gives 30,001 rows, one more than the log cap. Only the first
  // row goes without a leading comma, so the text grows as [0],[1],[2] and stays valid JSON.
  for (int i = 0; i <= 30000; ++i) body += (i ? ",[" : "[") + std::to_string(i) + "]";
  body += "]}}";
  server_->resourceGraph().SetAnswer("Resources | take 30001", body);
  struct Case {
    std::string format;
    size_t rows;
    size_t notices;
  } cases[] = {{"logs", 30000, 1}, {"table", 30001, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const auto a = RunOne(Doc("Resources | take 30001", c.format));
    ASSERT_EQ(a.Frames.size(), 1u);
    EXPECT_EQ(a.Frames[0]->Rows(), c.rows);
    ASSERT_TRUE(a.Frames[0]->Meta);
    // Asserted because Notices[0] is read next. For the table format the count must be 0, which
    // shows that 30,001 rows under a limit of 50,000 bring no notice.
    ASSERT_EQ(a.Frames[0]->Meta->Notices.size(), c.notices);
    if (c.notices) {
      EXPECT_EQ(a.Frames[0]->Meta->Notices[0].Text,
                "The number of results in the result set has been limited to 30,000.");
    }
  }
}

// A missing setting and a null one both give the default of 10000. The value counts, not its
// spelling: 1e6 is accepted as 1000000 and 2500.0 as 2500. The ends of the range, 1 and 1000000,
// are themselves allowed, and the key is found with another case of its first letter.
TEST(ResourceGraphRowLimit, AcceptedSettings) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {R"({})", 10000},
      {R"({"resourceGraphRowLimit":null})", 10000},
      {R"({"resourceGraphRowLimit":1})", 1},
      {R"({"resourceGraphRowLimit":1000000})", 1000000},
      {R"({"resourceGraphRowLimit":1e6})", 1000000},
      {R"({"resourceGraphRowLimit":2500.0})", 2500},
      {R"({"ResourceGraphRowLimit":42})", 42},
  };
  for (const auto& [settings, want] : cases) {
    SCOPED_TRACE(settings);
    auto limit = resourceGraphRowLimit(json::parse(settings));
    ASSERT_TRUE(limit) << limit.error().Message();
    EXPECT_EQ(*limit, want);
  }
  // 1e300 is a valid JSON number but far outside any integer type, and converting such a double to
  // an integer is undefined in C++. The range therefore has to be checked on the double, before
  // any conversion.
  auto huge = resourceGraphRowLimit(json::parse(R"({"resourceGraphRowLimit":1e300})"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "invalid resourceGraphRowLimit 1e+300: must be an integer from 1 to 1000000");
  // A setting out of range counts as a downstream error, not as one of the plugin.
  EXPECT_TRUE(backend::IsDownstreamError(huge.error()));
}

TEST_F(ResourceGraphTest, AnEmptyPageWithATokenEndsPaging) {
  // Asking again for a page that brought nothing could go on for ever.
  const std::string columns = R"("columns":[{"name":"n","type":"long"}])";
  // The first page has two rows and token "a", the second no rows but token "b", the third one row
  // and no token. Paging stops at the second page although it has a token, so the frame holds 2
  // rows after 2 requests and the row with 3 is not fetched.
  server_->resourceGraph().SetPages(
      "Resources | project n",
      {R"({"$skipToken":"a","data":{)" + columns + R"(,"rows":[[1],[2]]}})",
       R"({"$skipToken":"b","data":{)" + columns + R"(,"rows":[]}})",
       R"({"data":{)" + columns + R"(,"rows":[[3]]}})"});
  const auto a = RunOne(Doc("Resources | project n"));
  ASSERT_EQ(a.Frames.size(), 1u);
  EXPECT_EQ(a.Frames[0]->Rows(), 2u);
  EXPECT_EQ(Sent().size(), 2u);
  // The early stop leaves no notice on the frame; it is told only by the one log line checked
  // below.
  EXPECT_TRUE(a.Frames[0]->Meta->Notices.empty());
  EXPECT_EQ(logs_->Matching("paging stopped").size(), 1u);
}

TEST_F(ResourceGraphTest, TableWithoutRowsGivesAnAnswerWithoutFrames) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"columns, no rows", R"({"totalRecords":0,"data":{"columns":[{"name":"id","type":"string"}],"rows":[]}})"},
      {"no data member", R"({"totalRecords":0,"count":0})"},
      {"data null", R"({"data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one query text, so this call replaces the answer of the case before.
    server_->resourceGraph().SetAnswer("Resources | take 0", c.body);
    const auto a = RunOne(Doc("Resources | take 0"));
    // Columns without rows give no frame at all, not an empty frame with fields. RunOne has
    // already checked that this is not reported as an error.
    EXPECT_TRUE(a.Frames.empty());
    EXPECT_EQ(a.Status, 0);
  }
}

TEST_F(ResourceGraphTest, FailedQueriesAreAnsweredOneByOne) {
  struct Case {
    std::string name;
    fakeazure::Fault fault;
    std::string message;  // exact, or a prefix when it ends in "..."
    ErrorSource source;
  };
  // The source depends on where the failure arose. Statuses 413 and 501 count as the plugin's,
  // while 400, 404, 429, 503 and a reset connection count as downstream. An answer that arrived
  // with status 200 but could not be decoded carries kNone. For the reset the message is just
  // "...", which leaves an empty prefix, so any text passes and only the source is really checked.
  const std::vector<Case> cases = {
      {"not found is Azure's", {.status = 404, .body = R"({"error":{"code":"NotFound"}})"},
       R"(404 Not Found. Azure Resource Graph error: {"error":{"code":"NotFound"}})", ErrorSource::kDownstream},
      {"too large is the plugin's", {.status = 413, .body = "too big"},
       "413 Payload Too Large. Azure Resource Graph error: too big", ErrorSource::kPlugin},
      {"not implemented is the plugin's", {.status = 501, .body = ""},
       "501 Not Implemented. Azure Resource Graph error: ", ErrorSource::kPlugin},
      {"throttled is Azure's", {.status = 429, .body = "slow down"},
       "429 Too Many Requests. Azure Resource Graph error: slow down", ErrorSource::kDownstream},
      {"bad request is Azure's", {.status = 400, .body = "bad"}, "400 Bad Request. Azure Resource Graph error: bad",
       ErrorSource::kDownstream},
      {"server error is Azure's", {.status = 503, .body = "busy"},
       "503 Service Unavailable. Azure Resource Graph error: busy", ErrorSource::kDownstream},
      {"connection reset", {.kind = fakeazure::Fault::Kind::kReset}, "...", ErrorSource::kDownstream},
      // The decoder's own error, with nothing put in front.
      {"an answer that is not JSON", {.kind = fakeazure::Fault::Kind::kBadJSON},
       "invalid character 'e' after object key:value pair", ErrorSource::kNone},
      {"an answer cut short", {.status = 200, .body = R"({"data":{"columns":[)"},
       "data.columns[0]: unexpected end of JSON input", ErrorSource::kNone},
      {"a table of the wrong shape", {.status = 200, .body = R"({"data":{"columns":5}})"},
       "data.columns: invalid character '5' looking for beginning of array", ErrorSource::kNone},
      {"a column of an unknown type",
       {.status = 200, .body = R"({"data":{"columns":[{"name":"x","type":"blob"}],"rows":[["a"]]}})"},
       "unsupported analytics column type blob", ErrorSource::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the fault of the case before, so that only the new one is in force.
    server_->ClearScripts();
    // Both queries below must meet this fault, so it has to hold for more than one request.
    server_->Script(fakeazure::kResourceGraphPath, c.fault);
    auto resp = Run({Query("A", Doc(kVMs)), Query("B", Doc(kVMs))});
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_EQ(resp->Responses.size(), 2u);
    // "B" must have its own answer although "A" failed before it: a failed request does not end
    // the call.
    for (const char* ref : {"A", "B"}) {
      const auto& r = resp->Responses.at(ref);
      ASSERT_TRUE(r.Error);
      if (c.message.ends_with("...")) {
        // Cuts off the three dots and compares only what stands before them.
        EXPECT_TRUE(r.Error.Message().starts_with(c.message.substr(0, c.message.size() - 3))) << r.Error.Message();
      } else {
        EXPECT_EQ(r.Error.Message(), c.message);
      }
      EXPECT_EQ(r.ErrorSource, c.source);
      EXPECT_TRUE(r.Frames.empty());
    }
  }
}

TEST_F(ResourceGraphTest, FaultsOfOneQueryLeaveTheOthers) {
  // Building reads only "query" and "resultFormat"; the rest of the document
  // is read when the query is sent, and a fault there fails that query alone.
  struct Case {
    std::string name;
    json doc;
    std::string error;  // "" when the query succeeds
  };
  // Sets a member inside azureResourceGraph, unlike the helper of the same name in
  // RequestAsAzureReceivesIt, which sets one at the top level.
  auto with = [](const std::string& key, json value) {
    json doc = Doc(kVMs);
    doc["azureResourceGraph"][key] = std::move(value);
    return doc;
  };
  // Subscriptions stand beside azureResourceGraph, so the helper above cannot set them and this
  // document is built by hand.
  json subscriptions_text = Doc(kVMs);
  subscriptions_text["subscriptions"] = "sub-1";
  const std::vector<Case> cases = {
      {"subscriptions as text", subscriptions_text, "cannot decode subscriptions: expected list, got text"},
      {"scope of the wrong type", with("scope", 5), "cannot decode azureResourceGraph.scope: expected text, got number"},
      {"unknown members are ignored", with("extra", {1, 2}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "A" is the same sound query in every case, which makes it the control: it must bring its
    // frame whatever happens to "B".
    auto resp = Run({Query("A", Doc(kVMs)), Query("B", c.doc)});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_FALSE(resp->Responses.at("A").Error) << resp->Responses.at("A").Error.Message();
    EXPECT_EQ(resp->Responses.at("A").Frames.size(), 1u);
    const auto& b = resp->Responses.at("B");
    if (c.error.empty()) {
      EXPECT_FALSE(b.Error) << b.Error.Message();
      EXPECT_EQ(b.Frames.size(), 1u);
    } else {
      EXPECT_EQ(b.Error.Message(), c.error);
      EXPECT_TRUE(b.Frames.empty());
    }
  }

  // A base URL that cannot be used fails before anything is sent.
  server_->ClearRequests();
  // The path "/no/host" has neither scheme nor host. The call still succeeds, and the fault is
  // reported in the answer to "A".
  auto resp = Run({Query("A", Doc(kVMs))}, "/no/host");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Responses.at("A").Error.Message(),
            R"(failed to create request: the base URL "/no/host" is not absolute)");
  // Requests() covers every path, so this also shows that no token was asked for.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ResourceGraphTest, AnUnreadableQueryFailsTheWholeCall) {
  // Put in front of decoding faults only. The failing macro in the last case is reported without
  // it.
  const std::string decode = "failed to decode the Azure Resource Graph query object from JSON: ";
  struct Case {
    std::string name, json, error;
  };
  // "not json" starts like null and goes wrong at its second character, hence byte 2. The decoding
  // messages name the full path of the member with the expected and the found type.
  const std::vector<Case> cases = {
      {"not JSON", "not json", decode + "invalid JSON at byte 2"},
      {"query of the wrong type", R"({"azureResourceGraph":{"query":42}})",
       decode + "cannot decode azureResourceGraph.query: expected text, got number"},
      {"result format of the wrong type", R"({"azureResourceGraph":{"query":"r","resultFormat":["table"]}})",
       decode + "cannot decode azureResourceGraph.resultFormat: expected text, got list"},
      {"query object of the wrong type", R"({"azureResourceGraph":"Resources"})",
       decode + "cannot decode azureResourceGraph: expected object, got text"},
      {"document of the wrong type", R"(["Resources"])", decode + "cannot decode the document: expected object, got list"},
      {"a failing macro", R"x({"azureResourceGraph":{"query":"Resources | where $__contains(a)"}})x",
       "macro contains needs colName and variableSet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    // Built as a normal query first, so it keeps a RefID and a time range and only its JSON is at
    // fault.
    backend::DataQuery bad = Query("B", Doc(kVMs));
    bad.JSON = c.json;
    // The first query has been sent when the second fails; its answer is
    // dropped with the call.
    auto resp = Run({Query("A", Doc(kVMs)), bad, Query("C", Doc(kVMs))});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), c.error);
    // The one request is that of "A". The failure of "B" ends the call, so "C" is not sent.
    EXPECT_EQ(Sent().size(), 1u);
  }
}

// JSON null is treated like a missing member, not like a wrong type: the query becomes empty, the
// subscriptions null, and the request is still sent. Text such as "not json" fails the whole call
// instead, as the test above shows.
TEST_F(ResourceGraphTest, NullDocumentOrQueryObjectIsAnEmptyQuery) {
  for (const std::string text : {"null", R"({"azureResourceGraph":null})"}) {
    SCOPED_TRACE(text);
    server_->ClearRequests();
    backend::DataQuery q = Query("A", Doc(kVMs));
    q.JSON = text;
    auto resp = Run({q});
    ASSERT_TRUE(resp) << resp.error().Message();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"options":{"resultFormat":"table"},"query":"","subscriptions":null})");
  }
}

TEST_F(ResourceGraphTest, BaseURLPathIsDropped) {
  server_->ClearRequests();
  // RunOne takes no URL, so this lambda does the same work for a given base URL. It uses EXPECT
  // and returns an empty answer on failure, because it returns a value.
  const auto a = [&] {
    auto resp = Run({Query("A", Doc(kVMs))}, server_->ServiceURL("management") + "/some/prefix/?x=1#frag");
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? resp->Responses.at("A") : backend::DataResponse{};
  }();
  EXPECT_FALSE(a.Error) << a.Error.Message();
  // Looks at every recorded request, and at the raw path, so the prefix would be found in any of
  // them.
  for (const auto& r : server_->Requests()) EXPECT_EQ(r.raw_path.find("prefix"), std::string::npos) << r.raw_path;
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The x=1 of the base URL must not be left in front of or behind the API version.
  EXPECT_EQ(sent[0].query, kApiVersion);
}

TEST(ResourceGraphRequest, CreateRequestUsesOnlySchemeAndHost) {
  struct Case {
    std::string base, url, error;
  };
  const std::string endpoint = "/providers/Microsoft.ResourceGraph/resources?api-version=2021-06-01-preview";
  // A port stays, and so do the brackets of an IPv6 address, while path, query and fragment give
  // way to the endpoint. A host name without a scheme is refused as not absolute. For the host
  // with a blank only the start of the message is fixed, marked by the three dots.
  const std::vector<Case> cases = {
      {"https://management.azure.com", "https://management.azure.com" + endpoint, ""},
      {"https://management.azure.com/", "https://management.azure.com" + endpoint, ""},
      {"https://arm.example:8443/tenant/a/../b?api-version=1&x=2#f", "https://arm.example:8443" + endpoint, ""},
      {"http://[::1]:9000/x%2Fy", "http://[::1]:9000" + endpoint, ""},
      {"management.azure.com", "", R"(failed to create request: the base URL "management.azure.com" is not absolute)"},
      {"https://bad host/", "", "failed to create request: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto req = createRequest("{}", c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(req) << req.error().Message();
      EXPECT_EQ(req->method, "POST");
      EXPECT_EQ(req->url, c.url);
      EXPECT_EQ(req->header.Get("Content-Type"), "application/json");
      EXPECT_EQ(req->body, "{}");
    } else if (c.error.ends_with("...")) {
      ASSERT_FALSE(req);
      EXPECT_TRUE(req.error().Message().starts_with(c.error.substr(0, c.error.size() - 3))) << req.error().Message();
    } else {
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().Message(), c.error);
    }
  }
}

TEST(ResourceGraphPortalLink, QueryIsOnePathSegment) {
  struct Case {
    std::string query, link;
  };
  // The slash becomes %2F, so "b/c" stays within one segment, and ?, # and % are escaped too, as
  // they would change how the link is read. The characters &, =, +, : and @ stay. Text outside
  // ASCII is escaped byte by byte in UTF-8, so the é turns into %C3%A9. An empty query leaves the
  // link ending in its slash.
  const std::vector<Case> cases = {
      {"Resources | take 5", "https://portal.azure.com/#blade/HubsExtension/ArgQueryBlade/query/Resources%20%7C%20take%205"},
      {"a b/c", "https://portal.azure.com/#blade/HubsExtension/ArgQueryBlade/query/a%20b%2Fc"},
      {"x?y#z%w", "https://portal.azure.com/#blade/HubsExtension/ArgQueryBlade/query/x%3Fy%23z%25w"},
      {"where a=='b&c'+d:e@f", "https://portal.azure.com/#blade/HubsExtension/ArgQueryBlade/query/where%20a==%27b&c%27+d:e@f"},
      {"caf\xc3\xa9\nx", "https://portal.azure.com/#blade/HubsExtension/ArgQueryBlade/query/caf%C3%A9%0Ax"},
      {"", "https://portal.azure.com/#blade/HubsExtension/ArgQueryBlade/query/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(argPortalLink("https://portal.azure.com", c.query), c.link);
  }
}

TEST_F(ResourceGraphTest, EditorRequestsAreForwarded) {
  server_->ClearRequests();
  // Joined by hand without escaping, which works because kVMs holds no double quote and no
  // backslash.
  const std::string body = R"({"query":")" + std::string(kVMs) + R"("})";
  auto got = CallResource(*ds_, "POST", "resourcegraph/providers/Microsoft.ResourceGraph/resources?api-version=2021-06-01-preview",
                          body, {{"Content-Type", {"application/json"}}});
  EXPECT_EQ(got.status, 200) << got.body;
  // With false as the third argument the parser returns a discarded value on bad JSON and does not
  // throw; is_object() is then false and the test stops with the body in its message.
  auto answer = json::parse(got.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << got.body;
  EXPECT_EQ(answer["data"]["rows"].size(), 3u);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, kApiVersion);
  // The body is passed on byte for byte. Unlike a query that goes through the executor, it gains
  // no options and no subscriptions.
  EXPECT_EQ(sent[0].body, body);
  EXPECT_TRUE(sent[0].header.Get("Authorization").starts_with("Bearer "));
}

}  // namespace
}  // namespace kv::azmon::resourcegraph
