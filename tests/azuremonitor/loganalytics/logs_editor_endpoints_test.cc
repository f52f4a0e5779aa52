// The logs editor's resource requests: which of the three routes a path
// takes, the metadata call (its request, the decoding of its answer, the
// tables kept per resource kind, the record written back, the error
// answers) and the usage estimate (the scanned range, the KQL, the number).
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azuremonitor/loganalytics/azure_log_analytics_datasource.h"
#include "azuremonitor/loganalytics/logs_error_answer.h"
#include "azuremonitor/loganalytics/metadata_record.h"
#include "azuremonitor/loganalytics/usage_estimate.h"
#include "fakeazure/server.h"
#include "sdk/httpclient/middlewares.h"
#include "tests/support/log_capture.h"
#include "tests/support/response_recorder.h"

namespace kv::azmon::loganalytics {
namespace {

namespace http = sdk::httpclient;
using nlohmann::json;

// Call puts this in front of its path, and the expected URLs below are built from it too. The
// client of the fixture is a lambda, so the host is compared as text and not connected to.
constexpr char kService[] = "https://api.loganalytics.localhost";
// Stands for the resource kind that is asked for metadata-format-v4, while kComponentPath is asked
// for v3. The tests use the pair wherever the two kinds have to differ.
constexpr char kWorkspacePath[] =
    "/v1/subscriptions/s1/resourceGroups/g1/providers/Microsoft.OperationalInsights/workspaces/ws1/metadata";
constexpr char kComponentPath[] =
    "/v1/subscriptions/s1/resourceGroups/g1/providers/Microsoft.Insights/components/shop-web/metadata";

using Writer = test::ResponseRecorder;

// Takes the place of the resource proxy the executor is given in its Options. It keeps the URL,
// answers 204 and leaves the client unused, so a forwarded request shows up in `forwarded` and not
// in the fixture's sent_.
class RecordingProxy : public resourceproxy::ServiceProxy {
 public:
  Status Do(const Context&, sdk::httpadapter::ResponseWriter& rw, http::Request req,
            const http::ClientPtr&) override {
    forwarded.push_back(req.url);
    rw.WriteHeader(204);
    return {};
  }
  std::vector<std::string> forwarded;
};

// Plays the Log Analytics service: records what it is sent and answers
// with the scripted response (or fails the exchange).
class EditorEndpoints : public ::testing::Test {
 protected:
  // sink_ and proxy_ are declared before executor_, and members are initialised in declaration
  // order, so both exist when the executor receives them. Moving executor_ above them would hand
  // it null pointers.
  EditorEndpoints()
      : sink_(std::make_shared<test::LogCapture>()),
        proxy_(std::make_shared<RecordingProxy>()),
        executor_(sdk::log::Logger(sink_), AzureLogAnalyticsDatasource::Options{.Proxy = proxy_}) {
    // The lambda reads answer_ and transport_error_ when a request arrives, so a test can script
    // them after construction. The request is recorded first, which puts a failed exchange into
    // sent_ as well. answer_ is copied out, not consumed: the same script serves until Answer
    // replaces it.
    client_ = std::make_shared<http::Client>([this](const Context&, http::Request& req) -> Result<http::Response> {
      sent_.push_back(req);
      // A set transport error wins over the scripted answer, and Answer does not clear it. A test
      // that uses both has to set it last.
      if (transport_error_) return Fail(*transport_error_);
      return answer_;
    });
  }

  // Starts from a new Response so that a Content-Encoding of the previous case does not stay
  // behind. `body` is sent as it is: a caller that names an encoding must pass bytes already
  // encoded that way.
  void Answer(int status, std::string body, std::string encoding = "") {
    answer_ = http::Response{};
    answer_.status = status;
    answer_.body = std::move(body);
    if (!encoding.empty()) answer_.header.Set("Content-Encoding", encoding);
  }

  // Returns what the editor would receive; the executor's own Status goes to last_status_ and is
  // overwritten by the next call. The two have to be looked at separately, since a failed metadata
  // call answers with an error body under a successful Status, whereas a failed usage call fails
  // in both.
  Writer Call(const std::string& method, const std::string& path_and_query, std::string body = "",
              const Context& ctx = Context::Background()) {
    http::Request req;
    req.method = method;
    req.url = kService + path_and_query;
    req.body = std::move(body);
    Writer w;
    last_status_ = executor_.ResourceRequest(ctx, w, std::move(req), client_);
    return w;
  }

  static std::string Fixture(const std::string& name) { return fakeazure::Server::Fixture(name).value(); }

  std::shared_ptr<test::LogCapture> sink_;
  std::shared_ptr<RecordingProxy> proxy_;
  AzureLogAnalyticsDatasource executor_;
  http::ClientPtr client_;
  // Grows over the calls of a test, so the loops that expect exactly one request clear it before
  // they call.
  std::vector<http::Request> sent_;
  http::Response answer_;
  std::optional<Error> transport_error_;
  Status last_status_;
};

// Keeps the order of the answer, so comparing the result checks the order of the tables as well as
// their names. The body must be a JSON object with a "tables" member: operator[] on a const json
// object does not tolerate a missing key. Text that is not JSON, or a name that is not a string,
// throws and fails the test.
std::vector<std::string> tableNames(const std::string& body) {
  std::vector<std::string> out;
  const json doc = json::parse(body);
  for (const auto& t : doc["tables"]) out.push_back(t["name"].get<std::string>());
  return out;
}

// The usage route matches its whole path: "/usage/basiclogs" is handled here,
// "/usage/basiclogs/more" goes to the proxy. Paths ending in "/metadata" are handled by the
// executor, with or without a resource in them, while ".../tables" is forwarded. A forwarded
// request must leave sent_ empty and a handled one must leave the proxy empty.
TEST_F(EditorEndpoints, RoutesByPath) {
  struct Case {
    std::string method, path;
    bool to_proxy;
    std::string sent_path;  // what the service receives when the executor sends itself
  } cases[] = {
      {"POST", "/usage/basiclogs", false, "/v1/workspaces/ws-id/query"},
      {"GET", "/v1/subscriptions/s1/providers/Microsoft.OperationalInsights/workspaces/ws1/tables", true, ""},
      {"GET", "/usage/basiclogs/more", true, ""},
      {"GET", "/v1/metadata", false, "/v1/metadata"},
      {"GET", kWorkspacePath, false, kWorkspacePath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    sent_.clear();
    proxy_->forwarded.clear();
    Answer(200, Fixture("loganalytics/usage_estimate.json"));
    // The same payload goes to all the routes, though it is written for the usage one: its times
    // are milliseconds in strings, here the first hour of 1970, and "ws-id" has no slash, which
    // gives the path /v1/workspaces/ws-id/query.
    Call(c.method, c.path, R"({"table":"AppTraces","resource":"ws-id","from":"0","to":"3600000"})");
    if (c.to_proxy) {
      EXPECT_EQ(proxy_->forwarded, std::vector<std::string>{kService + c.path});
      EXPECT_TRUE(sent_.empty());
    } else {
      EXPECT_TRUE(proxy_->forwarded.empty());
      ASSERT_EQ(sent_.size(), 1u);
      // Compares the beginning alone, because the metadata call adds a query string with its
      // `select` to the path.
      EXPECT_TRUE(sent_[0].url.starts_with(kService + c.sent_path)) << sent_[0].url;
    }
  }
}

// The query is written again in the order of its keys: "timespan=P1D&api-version=2021" comes out
// as api-version, select, timespan, with the commas of the value as %2C. A `select` the editor
// sent itself is kept and the executor's own follows it, so the key then appears twice.
TEST_F(EditorEndpoints, MetadataRequestSaysWhatTheEditorReads) {
  struct Case {
    std::string path_and_query, prefer, query;
  } cases[] = {
      {kWorkspacePath, "metadata-format-v4,exclude-resourcetypes,exclude-customfunctions",
       "select=categories%2Csolutions%2Ctables%2Cworkspaces"},
      {std::string(kComponentPath) + "?timespan=P1D&api-version=2021", "metadata-format-v3,exclude-resourcetypes,exclude-customfunctions",
       "api-version=2021&select=categories%2Csolutions%2Ctables%2Cworkspaces&timespan=P1D"},
      // The component test ignores letter case.
      {"/v1/subscriptions/s1/providers/MICROSOFT.INSIGHTS/COMPONENTS/x/metadata?select=tables",
       "metadata-format-v3,exclude-resourcetypes,exclude-customfunctions",
       "select=tables&select=categories%2Csolutions%2Ctables%2Cworkspaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_and_query);
    sent_.clear();
    Answer(200, "{}");
    http::Request req;
    req.url = kService + c.path_and_query;
    // A Prefer header from the editor must be replaced, not added to. This is why the request is
    // built by hand here: Call has no way to set a header.
    req.header.Set("Prefer", "return=minimal");
    Writer w;
    ASSERT_TRUE(executor_.ResourceRequest(Context::Background(), w, req, client_));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].method, "GET");
    // Values gives a null result when the header is absent; counting that as 0 makes the check
    // fail instead of dereferencing it.
    EXPECT_EQ(sent_[0].header.Values("Prefer") ? sent_[0].header.Values("Prefer")->size() : 0u, 1u);
    EXPECT_EQ(sent_[0].header.Get("Prefer"), c.prefer);
    // Without a '?' in the URL, find returns npos, npos + 1 wraps to 0 and the whole URL is
    // compared, so a missing query string fails here too.
    EXPECT_EQ(sent_[0].url.substr(sent_[0].url.find('?') + 1), c.query);
    // The answer is decoded here, not by the transport.
    EXPECT_TRUE(sent_[0].keep_content_encoding);
    EXPECT_EQ(sent_[0].header.Get("Accept-Encoding"), "gzip, br");
  }
}

// The full list is compared, so a table that should have been dropped fails the case just as a
// missing one does.
TEST_F(EditorEndpoints, OnlyWorkspacesDropTablesWithoutData) {
  struct Case {
    std::string path, fixture;
    std::vector<std::string> tables;
  } cases[] = {
      {kWorkspacePath, "loganalytics/metadata_workspace.json", {"AzureActivity", "Heartbeat"}},
      {kComponentPath, "loganalytics/metadata_component.json", {"requests", "traces"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer(200, Fixture(c.fixture));
    Writer w = Call("GET", c.path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(tableNames(w.body), c.tables) << w.body;
  }
}

// The input mixes what the reader has to cope with: member names in another letter case ("Tables",
// "HASDATA"), members the record does not have ("retention", "extra", "unknown"), a null where a
// bool belongs and a null in place of a column. hasData must be true here, since the workspace
// path drops tables without data.
TEST_F(EditorEndpoints, MetadataRecordIsWrittenBackWithExactlyItsMembers) {
  Answer(200, R"({
    "Tables": [{"HASDATA": true, "name": "T<1>", "retention": 30, "labels": ["a"],
                "properties": {"z": 1.50, "a": {"y": null, "b": "&"}},
                "columns": [{"type": "string", "name": "c", "extra": 1, "isPreferredFacet": null}, null]}],
    "functions": [{"string": "T | take 1", "parameters": "x:int", "tags": null}],
    "permissions": [{"workspaces": [{"resourceId": "/w", "denyTables": ["Secret"]}]}],
    "resourceTypes": null,
    "unknown": {"a": 1}
  })");
  Writer w = Call("GET", kWorkspacePath);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body,
            R"({"applications":null,"categories":null,)"
            R"("functions":[{"string":"T | take 1","description":"","displayName":"","id":"","name":"",)"
            R"("parameters":"x:int","properties":null,"tags":null}],"permissions":[{"applications":null,)"
            R"("resources":null,"workspaces":[{"denyTables":["Secret"],"resourceId":"/w"}]}],"queries":null,)"
            R"("resourceTypes":null,"resources":null,"solutions":null,"tables":[{"columns":[{"description":"",)"
            R"("isPreferredFacet":false,"name":"c","source":null,"type":"string"},{"description":"",)"
            R"("isPreferredFacet":false,"name":"","source":null,"type":""}],"description":"","id":"",)"
            R"("labels":["a"],"name":"T\u003c1\u003e","properties":{"a":{"b":"\u0026","y":null},"z":1.5},)"
            R"("tags":null,"timespanColumn":"","tableType":"","hasData":true}],"workspaces":null})");
}

// `body` fills `string` only when the function has no `string` member at all: a null one counts as
// present and leaves the text empty. The value must be a string under either outcome that
// succeeds, and a number in `body` fails the decoding of the whole answer.
TEST_F(EditorEndpoints, FunctionBodyReachesTheEditorAsString) {
  struct Case {
    std::string name, function;
    std::string body;   // "string" of the function written back
    std::string error;  // instead, when the answer does not decode
  } cases[] = {
      {"Azure's own member", R"({"name":"f","body":"T | take 1"})", "T | take 1", ""},
      {"in another letter case", R"({"name":"f","Body":"T | take 1"})", "T | take 1", ""},
      {"string wins over body", R"({"name":"f","string":"A","body":"B"})", "A", ""},
      {"a null string keeps body out", R"({"name":"f","string":null,"body":"B"})", "", ""},
      {"neither", R"({"name":"f"})", "", ""},
      {"a body of the wrong kind", R"({"name":"f","body":5})", "",
       "failed to unmarshal metadata response: json: cannot unmarshal number into field functions.body of type "
       "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case comes second, behind a function that has a `string`, so a "string was present"
    // state carried over from one element to the next would show as a lost body.
    Answer(200, R"({"functions":[{"name":"first","string":"X"},)" + c.function + "]}");
    Writer w = Call("GET", kWorkspacePath);
    if (!c.error.empty()) {
      EXPECT_EQ(w.status, 500);
      EXPECT_EQ(w.body, json({{"error", c.error}}).dump());
      continue;
    }
    ASSERT_EQ(w.status, 200) << w.body;
    const json doc = json::parse(w.body);
    ASSERT_EQ(doc["functions"].size(), 2u);
    EXPECT_EQ(doc["functions"][0]["string"], "X");
    EXPECT_EQ(doc["functions"][1]["string"], c.body);
    EXPECT_EQ(doc["functions"][1]["name"], "f");
    // `body` is a name for reading alone; the editor gets the text under `string`.
    EXPECT_FALSE(doc["functions"][1].contains("body")) << w.body;
  }
}

// The empty name stands for an answer without a Content-Encoding header, whose bytes are taken as
// they are. All three must lead to the same tables.
TEST_F(EditorEndpoints, MetadataAnswerInAnyCodingItKnows) {
  const std::string plain = Fixture("loganalytics/metadata_workspace.json");
  for (const std::string encoding : {"", "gzip", "br"}) {
    SCOPED_TRACE("encoding " + encoding);
    Answer(200, encoding.empty() ? plain : fakeazure::EncodeBody(plain, encoding).value(), encoding);
    Writer w = Call("GET", kWorkspacePath);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(tableNames(w.body), (std::vector<std::string>{"AzureActivity", "Heartbeat"}));
  }
}

TEST_F(EditorEndpoints, MetadataReadFailures) {
  // 8 << 20 is 8388608 spaces, eight times the limit of 1 << 20 = 1048576 bytes set below, yet
  // they compress to a few kilobytes. The limit therefore has to count decoded bytes; the size of
  // the received body would pass it.
  const std::string bomb = fakeazure::EncodeBody(std::string(8 << 20, ' '), "gzip").value();
  struct Case {
    std::string name;
    int service_status;
    std::string body, encoding;
    int status;
    std::string error;
  } cases[] = {
      {"a coding it does not know", 200, "{}", "compress", 502,
       "failed to read metadata response: unexpected encoding type compress"},
      {"an unknown coding on a failed answer", 403, "{}", "compress", 403,
       "failed to read metadata response: unexpected encoding type compress"},
      {"a compression bomb", 200, bomb, "gzip", 502,
       "failed to read metadata response: gzip: the decoded body is larger than the response limit of 1048576 "
       "bytes: http: response body too large"},
  };
  // The limit travels in the Context. The scripted client ignores its Context, so the limit must
  // be applied where the executor decodes the body.
  const Context limited = http::WithResponseLimit(Context::Background(), 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.service_status, c.body, c.encoding);
    Writer w = Call("GET", kWorkspacePath, "", limited);
    // The Status is a success although the answer is an error, because the metadata route has
    // already written the error to the editor. An unreadable body turns the service's 200 into
    // 502, while a status that was a failure already, such as 403, is kept.
    EXPECT_TRUE(last_status_);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, json({{"error", c.error}}).dump());
  }
}

// A failed status of the service reaches the editor unchanged, with a service error object
// shortened to "code: message". An answer of 200 that does not decode becomes 500. The field in
// such an error is a path of member names without array positions, as in
// tables.columns.isPreferredFacet.
TEST_F(EditorEndpoints, MetadataErrorAnswers) {
  struct Case {
    std::string name;
    int service_status;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"a service error object", 404,
       R"({"error":{"message":"The workspace could not be found","code":"WorkspaceNotFoundError","correlationId":"c1"}})",
       404, "WorkspaceNotFoundError: The workspace could not be found"},
      {"a text without braces", 503, "upstream is restarting", 503, "metadata API error: upstream is restarting"},
      {"an answer that is not a record", 200, R"({"tables":"AzureActivity"})", 500,
       "failed to unmarshal metadata response: json: cannot unmarshal string into field tables of type []record"},
      {"a member of the wrong kind deep inside", 200, R"({"tables":[{"columns":[{"isPreferredFacet":"yes"}]}]})", 500,
       "failed to unmarshal metadata response: json: cannot unmarshal string into field tables.columns."
       "isPreferredFacet of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.service_status, c.body);
    Writer w = Call("GET", kWorkspacePath);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, json({{"error", c.error}}).dump());
  }

  // Set after the loop because it would override the scripted answers of the cases. There is no
  // service status to pass on here, so the editor gets 500, and the JSON object at the end of the
  // message is reduced to its error and description.
  transport_error_ = Error::New(R"(Get "https://api": token failed: {"error":"invalid_client","error_description":"AADSTS7000215"})");
  Writer w = Call("GET", kWorkspacePath);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"error":"invalid_client: AADSTS7000215"})");
  // The log keeps the whole message.
  EXPECT_FALSE(sink_->Messages(R"(failed to fetch metadata: Get "https://api": token failed: {"error":"invalid_client","error_description":"AADSTS7000215"})").empty());
}

// A message without a braced part on one line is returned as it is. Otherwise that part is parsed:
// an `error` object gives "code: message", an `error` string gives "error: error_description". A
// code that is absent, empty or not a string becomes UnknownError, an absent message becomes
// <nil>, and a message that is an object is printed with its keys sorted. Whatever does not fit is
// returned whole behind a fixed prefix.
TEST(LogsErrorText, ShortensServiceErrors) {
  // The message as deep as the limit allows (two objects around it), and far deeper.
  const std::string at_limit = R"(x: {"error":{"code":"C","message":)" + std::string(998, '[') + std::string(998, ']') + "}}";
  // The message above has 998 arrays inside two objects, 1000 levels in all, and still parses. At
  // 200000 levels the parser has to give up in an orderly way, and the text falls back to the raw
  // error.
  const std::string too_deep = R"(x: {"error":{"code":"C","message":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  struct Case {
    std::string message, text;
  } cases[] = {
      {"no braces at all", "no braces at all"},
      {R"(x: {"error":{"code":"C","message":"M"}})", "C: M"},
      {R"(x: {"error":{"code":"","message":"M"}})", "UnknownError: M"},
      {R"(x: {"error":{"message":"M"}})", "UnknownError: M"},
      {R"(x: {"error":{"code":7,"message":"M"}})", "UnknownError: M"},
      {R"(x: {"error":{"code":"C","message":{"b":[1,2],"a":true}}})", "C: map[a:true b:[1 2]]"},
      {R"(x: {"error":{"code":"C"}})", "C: <nil>"},
      {R"(x: {"error":"invalid_grant","error_description":"expired"})", "invalid_grant: expired"},
      {R"(x: {"error":"","error_description":"expired"})", "UnknownError: expired"},
      {R"(x: {"error":"invalid_grant"})", "invalid_grant: <nil>"},
      // Greedy to the last brace of the line: a following object spoils it.
      {R"(x: {"error":"a"} and {"error":"b"})",
       R"(Invalid JSON format in error message. Raw error: x: {"error":"a"} and {"error":"b"})"},
      {"x: {not json}", "Invalid JSON format in error message. Raw error: x: {not json}"},
      {R"(x: {"error":42})", R"(Invalid JSON format in error message. Raw error: x: {"error":42})"},
      {R"(x: {"message":"no error member"})",
       R"(Invalid JSON format in error message. Raw error: x: {"message":"no error member"})"},
      // The object must sit on one line.
      {"x: {\n\"error\":\"a\"}", "x: {\n\"error\":\"a\"}"},
      {at_limit, "C: " + std::string(998, '[') + std::string(998, ']')},
      {too_deep, "Invalid JSON format in error message. Raw error: " + too_deep},
  };
  const sdk::log::Logger quiet(std::make_shared<test::LogCapture>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(logsErrorText(c.message, quiet), c.text);
  }
}

// --- usage estimate ---------------------------------------------------------

constexpr int64_t kHour = 3600 * 1000;
// Midnight UTC, so the cases that go back by whole days also start at midnight and their expected
// times can be read off the calendar.
constexpr int64_t kTo = 1733011200000;  // 2024-12-01T00:00:00Z

// Times go in as decimal strings because the decoder refuses numbers for them. The end is fixed at
// kTo, and an empty tier leaves logTier out instead of sending an empty one. dump escapes quotes,
// so a table name that contains them arrives intact.
std::string usagePayload(int64_t from, const std::string& tier, const std::string& resource = "ws-id",
                         const std::string& table = "AppTraces") {
  json p = {{"table", table}, {"resource", resource}, {"queryType", "Azure Log Analytics"},
            {"from", std::to_string(from)}, {"to", std::to_string(kTo)}};
  if (!tier.empty()) p["logTier"] = tier;
  return p.dump();
}

// 192 hours are 8 days, so with the end on 1 December the earliest start is 23 November. Thirty
// days of Basic are cut to that, seven days keep their start on 24 November, and one second too
// many gives the same start as exactly 192 hours. A payload without a tier is cut like Basic,
// whereas Auxiliary keeps its full thirty days from 1 November.
TEST_F(EditorEndpoints, UsageScansAtMostTheLast192HoursOfReducedTiers) {
  struct Case {
    std::string name, tier;
    int64_t from;
    std::string timespan;
  } cases[] = {
      {"Basic over 30 days", "Basic", kTo - 30 * 24 * kHour, "2024-11-23T00:00:00Z/2024-12-01T00:00:00Z"},
      {"Basic over 7 days", "Basic", kTo - 7 * 24 * kHour, "2024-11-24T00:00:00Z/2024-12-01T00:00:00Z"},
      {"Basic over exactly 192 hours", "Basic", kTo - 192 * kHour, "2024-11-23T00:00:00Z/2024-12-01T00:00:00Z"},
      {"Basic a second over 192 hours", "Basic", kTo - 192 * kHour - 1000, "2024-11-23T00:00:00Z/2024-12-01T00:00:00Z"},
      {"no tier over 30 days", "", kTo - 30 * 24 * kHour, "2024-11-23T00:00:00Z/2024-12-01T00:00:00Z"},
      {"Auxiliary over 30 days", "Auxiliary", kTo - 30 * 24 * kHour, "2024-11-01T00:00:00Z/2024-12-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    Answer(200, Fixture("loganalytics/usage_estimate.json"));
    Writer w = Call("POST", "/usage/basiclogs", usagePayload(c.from, c.tier));
    ASSERT_TRUE(last_status_) << last_status_.error().Message();
    ASSERT_EQ(sent_.size(), 1u);
    const json body = json::parse(sent_[0].body);
    EXPECT_EQ(body["timespan"], c.timespan);
    // The start is sent twice, inside `timespan` and on its own. Taking it from the expected
    // timespan makes sure both carry the shortened range.
    const std::string from = c.timespan.substr(0, c.timespan.find('/'));
    EXPECT_EQ(body["query_datetimescope_from"], from);
    EXPECT_EQ(body["query_datetimescope_to"], "2024-12-01T00:00:00Z");
    EXPECT_EQ(body["query_datetimescope_column"], "TimeGenerated");
    EXPECT_EQ(w.body, "0.123000");
  }
}

// A resource without a leading slash is taken as a workspace id and placed under /v1/workspaces/;
// one that is a path gets /v1 before it and /query after it. In the query the table name is a KQL
// string literal, so a quote inside it is written as \" and the rest of the name stays within the
// literal.
TEST_F(EditorEndpoints, UsageQueryAsTheServiceReceivesIt) {
  struct Case {
    std::string resource, table, url, query;
  } cases[] = {
      {"ws-id", "AppTraces", std::string(kService) + "/v1/workspaces/ws-id/query",
       "Usage \n| where DataType == \"AppTraces\"\n| where IsBillable == true\n"
       "| summarize BillableDataGB = round(sum(Quantity) / 1000, 3)"},
      {"/subscriptions/s1/resourceGroups/g1/providers/Microsoft.OperationalInsights/workspaces/ws1", "ContainerLogV2",
       std::string(kService) +
           "/v1/subscriptions/s1/resourceGroups/g1/providers/Microsoft.OperationalInsights/workspaces/ws1/query",
       "Usage \n| where DataType == \"ContainerLogV2\"\n| where IsBillable == true\n"
       "| summarize BillableDataGB = round(sum(Quantity) / 1000, 3)"},
      // A table name can only ever be a name: it cannot end the literal.
      {"ws-id", "T\" or true | take 1 //", std::string(kService) + "/v1/workspaces/ws-id/query",
       "Usage \n| where DataType == \"T\\\" or true | take 1 //\"\n| where IsBillable == true\n"
       "| summarize BillableDataGB = round(sum(Quantity) / 1000, 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource + " " + c.table);
    sent_.clear();
    Answer(200, Fixture("loganalytics/usage_estimate.json"));
    Call("POST", "/usage/basiclogs", usagePayload(kTo - kHour, "Basic", c.resource, c.table));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].method, "POST");
    EXPECT_EQ(sent_[0].url, c.url);
    const json body = json::parse(sent_[0].body);
    EXPECT_EQ(body["query"], c.query);
    // The resource is named by the URL alone; the body must not list further ones to query.
    EXPECT_FALSE(body.contains("workspaces"));
    EXPECT_FALSE(body.contains("resources"));
    EXPECT_FALSE(body.contains("applications"));
  }
}

// The answer is the first cell of the first row in fixed notation: 12345.6789 gives 12345.678900,
// and 1e-7 rounds to 0.000000. No rows at all count as zero usage, unlike a first row without
// cells, which the next test expects to fail.
TEST_F(EditorEndpoints, UsageWritesSixDecimals) {
  struct Case {
    std::string rows, text;
  } cases[] = {
      {"[[0]]", "0.000000"},          {"[[0.123]]", "0.123000"},        {"[[12345.6789]]", "12345.678900"},
      {"[[1e-7]]", "0.000000"},       {"[ [ 2.5 , \"x\" ] ]", "2.500000"}, {"[]", "0.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    // Two columns are declared while most of the rows have one cell, so the estimate has to read
    // the cell without matching rows against columns.
    Answer(200, R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"BillableDataGB","type":"real"},)"
                R"({"name":"x","type":"string"}],"rows":)" + c.rows + "}]}");
    Writer w = Call("POST", "/usage/basiclogs", usagePayload(kTo - kHour, "Basic"));
    ASSERT_TRUE(last_status_) << last_status_.error().Message();
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.text);
  }
}

// The status tells whose fault it was: 400 for a payload that cannot be used, the service's own
// status when it refuses, 502 when it answers 200 with something that holds no number. An absent
// `to` is parsed as an empty string, and 99999999999999999 is refused as out of range although an
// int64_t could hold it.
TEST_F(EditorEndpoints, UsageFailuresReachTheEditorAndTheLog) {
  // A usable answer for the cases with a bad payload, so that their error can only come from the
  // payload.
  const std::string ok_answer = R"({"tables":[{"name":"PrimaryResult","columns":[],"rows":[[1]]}]})";
  struct Case {
    std::string name, payload;
    int service_status;
    std::string service_body;
    int status;
    std::string error;
  } cases[] = {
      {"a body that is not JSON", "table=x", 200, ok_answer, 400,
       "error decoding logs table usage payload: invalid JSON at byte 2"},
      {"a time that is a number", R"({"table":"T","resource":"w","from":1,"to":"2"})", 200, ok_answer, 400,
       "error decoding logs table usage payload: json: cannot unmarshal number into field from of type string"},
      {"a start that is no integer", R"({"table":"T","resource":"w","from":"yesterday","to":"2"})", 200, ok_answer,
       400, R"(failed to convert from time: strconv.ParseInt: parsing "yesterday": invalid syntax)"},
      {"no end", R"({"table":"T","resource":"w","from":"1"})", 200, ok_answer, 400,
       R"(failed to convert to time: strconv.ParseInt: parsing "": invalid syntax)"},
      {"an end past the clock", R"({"table":"T","resource":"w","from":"1","to":"99999999999999999"})", 200, ok_answer,
       400, R"(failed to convert to time: strconv.ParseInt: parsing "99999999999999999": value out of range)"},
      {"a resource that climbs out of its path", usagePayload(kTo - kHour, "Basic", "/subscriptions/s/../../apps/x"),
       200, ok_answer, 400,
       R"(the usage resource "/subscriptions/s/../../apps/x" is not a resource path)"},
      {"the service refuses", usagePayload(kTo - kHour, "Basic"), 403, R"({"error":{"code":"InsufficientAccessError"}})",
       403, R"(request failed, status: 403 Forbidden, body: {"error":{"code":"InsufficientAccessError"}})"},
      {"no primary table", usagePayload(kTo - kHour, "Basic"), 200, R"({"tables":[]})", 502,
       "no data as PrimaryResult table is missing from the response"},
      {"a first cell that is text", usagePayload(kTo - kHour, "Basic"), 200,
       R"({"tables":[{"name":"PrimaryResult","columns":[],"rows":[["0.5"]]}]})", 502,
       R"(the usage answer's first cell is not a number: "0.5")"},
      {"a first cell that is null", usagePayload(kTo - kHour, "Basic"), 200,
       R"({"tables":[{"name":"PrimaryResult","columns":[],"rows":[[null]]}]})", 502,
       "the usage answer's first cell is not a number: null"},
      {"a first row without cells", usagePayload(kTo - kHour, "Basic"), 200,
       R"({"tables":[{"name":"PrimaryResult","columns":[],"rows":[[]]}]})", 502,
       "the usage answer's first cell is not a number: <none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.service_status, c.service_body);
    Writer w = Call("POST", "/usage/basiclogs", c.payload);
    ASSERT_FALSE(last_status_);
    // The Status keeps the full message, including the body the service sent with its refusal; the
    // shortening applies to what the editor gets.
    EXPECT_EQ(last_status_.error().Message(), c.error);
    EXPECT_EQ(w.status, c.status);
    // A service error inside the message is shortened as everywhere else.
    EXPECT_EQ(json::parse(w.body), json({{"error", logsErrorText(c.error, sdk::log::Logger(sink_))}}));
  }
}

}  // namespace
}  // namespace kv::azmon::loganalytics
