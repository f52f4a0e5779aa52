/*
 * Checks how a request's queries are sorted by type and handed to the executor of each type, along
 * with that type's URL and client and a record carrying the caller's namespace. Queries of retired
 * types are answered by a separate function, and queries of unknown types get an error of their
 * own. Recording executors stand at the end of the path, so the tests read what arrived there and
 * nothing is sent over the network.
 */
#include "azuremonitor/query_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "azuremonitor/route_names.h"
#include "recording_executor.h"

namespace kv::azmon {
namespace {

using sdk::backend::DataQuery;
using sdk::backend::QueryDataRequest;
using sdk::backend::QueryDataResponse;
using ::testing::ElementsAre;

using test_support::Query;
using test_support::RecordingExecutor;


// Gives three query types a service and an executor. The tests may change info_ and executors_
// before Run, which builds its router from their state at that moment.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    for (const char* name : {kAzureMonitor, kAzureTraces, kSpanSeek}) {
      auto& svc = info_.Services[name];
      // The URL ends in the query type, so a recorded call shows whose service it was given.
      svc.URL = std::string("http://127.0.0.1:9/") + name;
      svc.HTTPClient = std::make_shared<sdk::httpclient::Client>(
          [](const Context&, sdk::httpclient::Request&) -> Result<sdk::httpclient::Response> { return Fail("unused"); });
      executors_[name] = std::make_shared<RecordingExecutor>();
    }
    // Empty here, so a namespace that reaches an executor can only have come from the request.
    info_.Namespace = "";
  }
  // The name must already be registered with a RecordingExecutor: operator[] would add a null
  // entry for an unknown name, and the cast is not checked at run time.
  RecordingExecutor& Exec(const std::string& name) { return static_cast<RecordingExecutor&>(*executors_[name]); }
  // Each call makes a new router, so nothing kept by one carries over to the next Run. The
  // recorded calls do carry over, as the executors are shared.
  Result<QueryDataResponse> Run(const QueryDataRequest& req) {
    return newQueryRouter(std::make_shared<const DatasourceInfo>(info_), executors_)->QueryData(Context::Background(), req);
  }

  DatasourceInfo info_;
  Executors executors_;
};

// The response holds only the retired queries; B is left out and not answered with an error.
TEST(DeprecatedQueries, AnsweredWithoutRunningTheOthers) {
  QueryDataRequest req;
  req.Queries = {Query("A", "Insights Analytics"), Query("B", "Azure Monitor"), Query("C", "Application Insights")};
  auto resp = deprecatedQueryResponses(req);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->Responses.size(), 2u);
  const auto& a = resp->Responses.at("A");
  EXPECT_EQ(a.Error.Message(), std::string("query type: 'Insights Analytics' is no longer supported. Please migrate "
                                           "this query (see ") +
                                   kDeprecatedAppInsightsDocsURL + " for details)");
  EXPECT_EQ(a.ErrorSource, ErrorSource::kDownstream);
  EXPECT_THAT(resp->Responses.at("C").Error.Message(), ::testing::HasSubstr("'Application Insights'"));
  EXPECT_FALSE(resp->Responses.contains("B"));

  req.Queries = {Query("B", "Azure Monitor"), Query("D", "application insights")};
  // Type names are matched with their exact letter case, so D does not count as retired, and
  // without a retired query there is no response at all.
  EXPECT_FALSE(deprecatedQueryResponses(req));
}

TEST(FromAlert, OnlyTheExactValueCounts) {
  EXPECT_TRUE(isFromAlert({{"FromAlert", "true"}}));
  // An absent header and an empty value both count as false.
  for (const auto& headers : std::vector<std::map<std::string, std::string>>{
           {}, {{"FromAlert", "True"}}, {{"FromAlert", "TRUE"}}, {{"FromAlert", ""}}, {{"fromalert", "x"}}}) {
    EXPECT_FALSE(isFromAlert(headers));
  }
}

// Queries of one type arrive in a single call and in request order, even with another type between
// them: T1 and T2 go together although S1 stands in the middle.
TEST_F(Dispatch, QueriesReachTheirExecutorWithACopyOfTheRecord) {
  QueryDataRequest req;
  req.PluginContext.Namespace = "stacks-9";
  req.Headers = {{"FromAlert", "true"}};
  req.Queries = {Query("T1", kAzureTraces), Query("S1", kSpanSeek), Query("T2", kAzureTraces)};
  auto resp = Run(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Responses.size(), 3u);

  ASSERT_EQ(Exec(kAzureTraces).calls.size(), 1u);
  const auto& traces = Exec(kAzureTraces).calls[0];
  EXPECT_THAT(traces.refs, ElementsAre("T1", "T2"));
  EXPECT_EQ(traces.ns, "stacks-9");
  EXPECT_EQ(traces.url, "http://127.0.0.1:9/Azure Traces");
  // Compares pointers, so the executor must receive the very client of its service.
  EXPECT_EQ(traces.client, info_.Services.at(kAzureTraces).HTTPClient);
  EXPECT_TRUE(traces.from_alert);
  ASSERT_EQ(Exec(kSpanSeek).calls.size(), 1u);
  EXPECT_THAT(Exec(kSpanSeek).calls[0].refs, ElementsAre("S1"));
  EXPECT_EQ(Exec(kSpanSeek).calls[0].url, "http://127.0.0.1:9/spanseek");
  // An executor without queries is not called at all.
  EXPECT_TRUE(Exec(kAzureMonitor).calls.empty());

  req.Headers = {{"FromAlert", "True"}};
  req.Queries = {Query("M", kAzureMonitor)};
  ASSERT_TRUE(Run(req));
  ASSERT_EQ(Exec(kAzureMonitor).calls.size(), 1u);
  EXPECT_FALSE(Exec(kAzureMonitor).calls[0].from_alert);
}

// The router keeps the record of the last namespace it saw; a call from
// another namespace must still see its own.
TEST_F(Dispatch, EachCallSeesItsOwnNamespace) {
  auto router = newQueryRouter(std::make_shared<const DatasourceInfo>(info_), executors_);
  // The sequence covers a repeated namespace, a change, a change to the empty one and a return to
  // the first, so a record kept too long would show up at the next step.
  for (const char* ns : {"stacks-1", "stacks-1", "stacks-2", "", "stacks-1"}) {
    QueryDataRequest req;
    req.PluginContext.Namespace = ns;
    req.Queries = {Query("A", kAzureMonitor)};
    ASSERT_TRUE(router->QueryData(Context::Background(), req));
    ASSERT_FALSE(Exec(kAzureMonitor).calls.empty());
    // The calls pile up over the loop, so the last one belongs to this step.
    EXPECT_EQ(Exec(kAzureMonitor).calls.back().ns, ns);
  }
}

// An empty type counts as the caller's error and is marked downstream, while an unknown one is
// marked as the plugin's. Neither stops M from running.
TEST_F(Dispatch, QueriesWithoutExecutorGetTheFallbackAnswer) {
  QueryDataRequest req;
  req.Queries = {Query("E", ""), Query("X", "Azure Cost"), Query("M", kAzureMonitor)};
  auto resp = Run(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  const auto& e = resp->Responses.at("E");
  EXPECT_EQ(e.Error.Message(), "no handler found for query type ''");
  EXPECT_EQ(e.ErrorSource, ErrorSource::kDownstream);
  const auto& x = resp->Responses.at("X");
  EXPECT_EQ(x.Error.Message(), "no handler found for query type 'Azure Cost'");
  EXPECT_EQ(x.ErrorSource, ErrorSource::kPlugin);
  EXPECT_FALSE(resp->Responses.at("M").Error);
}

// An executor without a matching service entry fails the call as a whole, with no answer per
// query, and the executor is never reached.
TEST_F(Dispatch, MissingServiceFailsTheWholeCall) {
  executors_[kAzureResourceGraph] = std::make_shared<RecordingExecutor>();
  QueryDataRequest req;
  req.Queries = {Query("R", kAzureResourceGraph)};
  auto resp = Run(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "missing service for Azure Resource Graph");
  EXPECT_TRUE(Exec(kAzureResourceGraph).calls.empty());

  // The request still asks only for R, so it is the null entry itself that causes the exception,
  // which takes the place of the error returned above.
  executors_["Azure Cost"] = nullptr;
  EXPECT_THROW(Run(req), std::logic_error);
}

}  // namespace
}  // namespace kv::azmon
