// The correlation lookup of trace queries against a fake transactions API:
// what it asks, how it pages, and where it refuses to go.
#include "azuremonitor/loganalytics/correlation.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "base/error.h"
#include "tests/azuremonitor/loganalytics/fake_monitor_service.h"

namespace kv::azmon::loganalytics {
namespace {

// Written in mixed case on purpose: component("WEB") differs from it only in case, and the lookup
// has to see both as the same resource.
constexpr char kComponent[] = "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Insights/components/web";

// Uses the lower-case spelling of the group and provider segments. Results are expected in lower
// case, so these strings can be compared directly as long as the name is lower case too.
std::string component(const std::string& name) {
  return "/subscriptions/s1/resourcegroups/rg/providers/microsoft.insights/components/" + name;
}

// Both inputs become part of a request path, so the refused ones are those that could change its
// meaning: dot segments, empty segments, query and fragment marks, spaces, quotes, backslashes and
// an at sign.
TEST(CorrelationValidationTest, ResourcePathsAndOperationIDs) {
  struct Case {
    std::string resource;
    std::string operation;
    std::string want_error;  // empty: both pass validation
  };
  // One character over the longest accepted length; the case with 128 characters sits just inside
  // it.
  const std::string long_id(129, 'a');
  const std::vector<Case> cases = {
      {kComponent, "abc", ""},
      {kComponent, std::string(128, 'a'), ""},
      {kComponent, std::string(64, 'a') + "é", ""},  // characters, not bytes
      {kComponent, long_id, "invalid operation ID"},
      {kComponent, "", "invalid operation ID"},
      {kComponent, "..", "invalid operation ID"},
      {kComponent, ".", "invalid operation ID"},
      {kComponent, "a/b", "invalid operation ID"},
      {kComponent, "a'b", "invalid operation ID"},
      {kComponent, "a\"b", "invalid operation ID"},
      {kComponent, "a b", "invalid operation ID"},
      {kComponent, "a\tb", "invalid operation ID"},
      {kComponent, "a?b", "invalid operation ID"},
      {kComponent, "a#b", "invalid operation ID"},
      {kComponent, "a@b", "invalid operation ID"},
      {kComponent, "a\\b", "invalid operation ID"},
      {"/subscriptions/s1/resourceGroups/../providers/x", "abc", "invalid Azure resource path"},
      {"/subscriptions/s1/resourceGroups/rg/", "abc", "invalid Azure resource path"},
      {"/subscriptions/s1//rg", "abc", "invalid Azure resource path"},
      {"/subscriptions/s1/./rg", "abc", "invalid Azure resource path"},
      {"subscriptions/s1/rg", "abc", "invalid Azure resource path"},
      {"/subscriptions/s1/rg?x=1", "abc", "invalid Azure resource path"},
      {"/subscriptions/s1/rg#x", "abc", "invalid Azure resource path"},
      {"/subscriptions/s1/r g", "abc", "invalid Azure resource path"},
      {"/subscriptions/s1/user@host", "abc", "invalid Azure resource path"},
      {"/subscriptions/https://evil.example/x", "abc", "invalid Azure resource path"},
      {"/subscriptions/s1\\rg", "abc", "invalid Azure resource path"},
  };
  testing::FakeMonitorService fake;
  ASSERT_TRUE(fake.ok());
  // The accepted IDs must be known to the fake, otherwise a valid input would fail with the
  // not-found error. Their resource lists are empty because only validation matters here.
  fake.transactions().SetTransaction(std::string(128, 'a'), {});
  fake.transactions().SetTransaction(std::string(64, 'a') + "é", {});
  fake.transactions().SetTransaction("abc", {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource + " " + c.operation);
    // The result is an error for refused input and a set otherwise. The set of already known
    // resources is left empty.
    auto got = getCorrelationWorkspaces(Context::Background(), c.resource, {}, fake.info(), c.operation);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
      EXPECT_EQ(SourceInChain(got.error()), ErrorSource::kDownstream);
    }
  }
  // Refused input never reaches Azure.
  for (const auto& r : fake.server().Requests()) {
    EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
    EXPECT_EQ(r.path.find(long_id), std::string::npos) << r.path;
  }
}

// Five entries at two a page give three pages: WEB and api, Db and api, then queue. The result
// drops WEB as the primary resource, lowers Db to db, keeps one api, and adds "older", which was
// passed in by the caller.
TEST(CorrelationTest, PagesAreFollowedAndTheSetLeavesOutThePrimary) {
  testing::FakeMonitorService fake;
  ASSERT_TRUE(fake.ok());
  fake.transactions().SetPageSize(2);
  fake.transactions().SetTransaction(
      "op-1", {component("WEB"), component("api"), component("Db"), component("api"), component("queue")});
  auto got = getCorrelationWorkspaces(Context::Background(), kComponent, {component("older")}, fake.info(), "op-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::set<std::string>{component("api"), component("db"), component("older"), component("queue")}));

  const auto requests = fake.server().Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, std::string(kComponent) + "/providers/microsoft.insights/transactions/op-1");
  EXPECT_EQ(requests[0].query, "api-version=2019-10-17-preview");
  EXPECT_EQ(requests[0].header.Get("Content-Type"), "application/json");
  // The followed links must carry the API version as well, not just the first request.
  for (const auto& r : requests) EXPECT_EQ(r.Param("api-version"), kCorrelationApiVersion);
  // The fake's token is the offset of the next entry, so the third page starts after the four
  // entries already given.
  EXPECT_EQ(requests[2].Param("$skiptoken"), "4");
}

// A route that answers in place of the fake's own, later routes winning.
void answerWith(testing::FakeMonitorService& fake, std::function<void(fakeazure::Call&)> handler) {
  fake.server().Route("GET", "/+subscriptions/.+/providers/microsoft\\.insights/transactions/([^/]+)",
                      std::move(handler), true);
}

// An empty want_error stands for a decoding failure, where only the start of the message is
// checked because the rest is the JSON parser's wording.
TEST(CorrelationTest, FailedAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_error;
    ErrorSource want_source;
  };
  // A 404 is replaced by advice to the user, while other statuses keep the status line and body. A
  // 405 means the request was made wrongly, so it is blamed on the plugin. An answer with status
  // 200 can still fail when its body cannot be read as the expected shape.
  const std::vector<Case> cases = {
      {"404", 404, R"({"error":{"code":"NotFound"}})",
       "requested trace not found by Application Insights indexing. Select the relevant Application Insights "
       "resource to search for the Operation ID directly",
       ErrorSource::kDownstream},
      {"500", 500, R"({"error":"boom"})", R"(request failed, status: 500 Internal Server Error, body: {"error":"boom"})",
       ErrorSource::kDownstream},
      {"405 is the plugin's", 405, "no", "request failed, status: 405 Method Not Allowed, body: no",
       ErrorSource::kPlugin},
      {"not JSON", 200, "{", "", ErrorSource::kDownstream},
      {"resources not a list", 200, R"({"properties":{"resources":"x"}})",
       R"(failed to decode the Application Insights correlation response: "properties.resources" is not a list)",
       ErrorSource::kDownstream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps the replaced routes from piling up. It also ends before c
    // does, so the handler's reference to c stays valid.
    testing::FakeMonitorService fake;
    ASSERT_TRUE(fake.ok());
    answerWith(fake, [&](fakeazure::Call& call) { fakeazure::ReplyJSON(call.res, c.status, c.body); });
    auto got = getCorrelationWorkspaces(Context::Background(), kComponent, {}, fake.info(), "op-1");
    ASSERT_FALSE(got);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.error().Message().starts_with("failed to decode the Application Insights correlation response: "))
          << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
    EXPECT_EQ(SourceInChain(got.error()), c.want_source);
  }
}

// Uses the fake's own route, with no replacement, to show that an ID it was never given leads to
// the same not-found message as the scripted 404.
TEST(CorrelationTest, UnknownOperationOfTheFakeIsNotIndexed) {
  testing::FakeMonitorService fake;
  ASSERT_TRUE(fake.ok());
  auto got = getCorrelationWorkspaces(Context::Background(), kComponent, {}, fake.info(), "never-seen");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("requested trace not found by Application Insights indexing"));
}

// Host, port and scheme must all match the service, and the link must be absolute. Following it
// elsewhere would send the service's authenticated client to an address chosen by the answer.
TEST(CorrelationTest, NextLinkStaysOnTheServiceOrigin) {
  struct Case {
    const char* name;
    std::function<std::string(const fakeazure::Call&)> next_link;
  };
  // The links are built from the fake's address so that each is wrong in one respect. Cutting at
  // the last colon and adding ":1" changes only the port, and dropping the five characters of
  // "https" before adding "http" changes only the scheme.
  const std::vector<Case> cases = {
      {"another host", [](const fakeazure::Call&) { return std::string("https://elsewhere.localhost/x?y=1"); }},
      {"another port",
       [](const fakeazure::Call& c) { return c.base_url.substr(0, c.base_url.rfind(':')) + ":1" + c.req.path; }},
      {"plain http", [](const fakeazure::Call& c) { return "http" + c.base_url.substr(5) + c.req.path; }},
      {"relative", [](const fakeazure::Call& c) { return c.req.path + "?page=2"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeMonitorService fake;
    ASSERT_TRUE(fake.ok());
    answerWith(fake, [&](fakeazure::Call& call) {
      fakeazure::ReplyJSON(call.res, 200,
                           nlohmann::json{{"properties",
                                           {{"resources", {component("api")}}, {"nextLink", c.next_link(call)}}}}
                               .dump());
    });
    auto got = getCorrelationWorkspaces(Context::Background(), kComponent, {}, fake.info(), "op-1");
    // The first page was valid and held a resource, yet the whole lookup fails; a partial set is
    // not returned.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "the Application Insights correlation answer links to a page outside the Azure Monitor service; the "
              "link was not followed");
    EXPECT_EQ(SourceInChain(got.error()), ErrorSource::kDownstream);
    // One request means the link was judged before it was used.
    EXPECT_EQ(fake.server().Requests().size(), 1u);
  }
}

// Every answer links back to its own path on the right origin, so the origin check passes and only
// the page bound can end the loop.
TEST(CorrelationTest, EndlessPagingStopsAtTheBound) {
  testing::FakeMonitorService fake;
  ASSERT_TRUE(fake.ok());
  answerWith(fake, [](fakeazure::Call& call) {
    fakeazure::ReplyJSON(call.res, 200,
                         nlohmann::json{{"properties",
                                         {{"resources", {component("api")}},
                                          {"nextLink", call.base_url + call.req.path + "?again=1"}}}}
                             .dump());
  });
  auto got = getCorrelationWorkspaces(Context::Background(), kComponent, {}, fake.info(), "op-1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "the Application Insights correlation lookup gave more than 100 pages; stopped following its nextLink");
  // The request count equals the bound, so the page after the last permitted one is never asked
  // for, and the lookup ends in an error instead of returning what it had gathered.
  EXPECT_EQ(fake.server().Requests().size(), static_cast<size_t>(kMaxCorrelationPages));
}

TEST(CorrelationTest, ServiceURLFaults) {
  testing::FakeMonitorService fake;
  ASSERT_TRUE(fake.ok());
  // A copy, so the URL can be changed without touching the info held by the fake.
  DatasourceInfo info = fake.info();
  // This parses as a path without a host and so gets its own message, while the URL used further
  // down has a space in the host and a port that is not a number and cannot be parsed at all.
  info.Services[kAzureMonitor].URL = "/no/host";
  auto got = getCorrelationWorkspaces(Context::Background(), kComponent, {}, info, "op-1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid Azure Monitor URL: missing host");
  info.Services[kAzureMonitor].URL = "https://bad host:x/";
  got = getCorrelationWorkspaces(Context::Background(), kComponent, {}, info, "op-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("invalid Azure Monitor URL: parse ")) << got.error().Message();
}

}  // namespace
}  // namespace kv::azmon::loganalytics
