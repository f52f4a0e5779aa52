// The datasource instance built from real settings against fakeazure: which
// executor each query reaches, what is answered without running anything,
// and the executor of every service.
#include "azuremonitor/datasource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "azure/tokens/user_context.h"
#include "azuremonitor/executors.h"
#include "azuremonitor/loganalytics/azure_log_analytics_datasource.h"
#include "azuremonitor/metrics/azure_monitor_datasource.h"
#include "azuremonitor/query_dispatch.h"
#include "azuremonitor/resourcegraph/azure_resource_graph_datasource.h"
#include "azuremonitor/route_names.h"
#include "azuremonitor/utils/subscriptions.h"
#include "fakeazure/entra.h"
#include "fakeazure/server.h"
#include "sdk/backend/error_source.h"
#include "sdk/httpadapter/response_writer.h"
#include "recording_executor.h"
#include "tests/support/fake_azure_datasource.h"

namespace kv::azmon {
namespace {

namespace http = sdk::httpclient;
using sdk::backend::DataQuery;
using sdk::backend::QueryDataRequest;
using sdk::backend::QueryDataResponse;
using test_support::Query;
using test_support::RecordingExecutor;

// By default the instance gets its real executors; a test that wants to see the dispatch swaps in
// recorders first.
class DatasourceTest : public kv::test::FakeAzureDatasourceTest {
 protected:
  // Every service gets a recording executor.
  void RecordExecutors() {
    // This must be set before Build, which makes the instance from these options. The lambda
    // captures the fixture, so it must not outlive it, and each run replaces the recorders of the
    // run before.
    options_.executors = [this](const sdk::log::Logger&) {
      Executors out;
      for (const char* name : {kAzureMonitor, kAzureLogAnalytics, kAzureResourceGraph, kAzureTraces, kSpanSeek}) {
        auto e = std::make_shared<RecordingExecutor>();
        recorders_[name] = e;
        out[name] = e;
      }
      return out;
    };
  }

  // The map shares ownership with the instance, so a recorder lives on until both let go. It stays
  // empty in tests that use the real executors.
  std::map<std::string, std::shared_ptr<RecordingExecutor>> recorders_;
};

TEST_F(DatasourceTest, DeprecatedTypesAreAnsweredAndNothingElseRuns) {
  RecordExecutors();
  auto ds = Build();
  ASSERT_TRUE(ds);
  QueryDataRequest req;
  // The supported queries B and D are mixed in on purpose: one deprecated type is enough to keep
  // the whole request from running.
  req.Queries = {Query("A", "Insights Analytics"), Query("B", kAzureMonitor), Query("C", "Application Insights"),
                 Query("D", kAzureLogAnalytics)};
  auto resp = ds->QueryData(HostContext(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  // B and D get no entry at all, not even an error.
  ASSERT_EQ(resp->Responses.size(), 2u);
  for (const auto& [ref, type] : {std::pair{"A", "Insights Analytics"}, std::pair{"C", "Application Insights"}}) {
    const auto& r = resp->Responses.at(ref);
    EXPECT_EQ(r.Error.Message(), std::string("query type: '") + type +
                                     "' is no longer supported. Please migrate this query (see " +
                                     kDeprecatedAppInsightsDocsURL + " for details)");
    // The blame is stored twice, beside the error and within it, and both must agree.
    EXPECT_EQ(r.ErrorSource, ErrorSource::kDownstream);
    EXPECT_TRUE(sdk::backend::IsDownstreamError(r.Error));
  }
  // Neither the recorders nor the fake server saw anything, so the answers were made before any
  // dispatch.
  for (const auto& [name, rec] : recorders_) EXPECT_TRUE(rec->calls.empty()) << name;
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DatasourceTest, QueriesReachTheExecutorOfTheirType) {
  RecordExecutors();
  auto ds = Build();
  ASSERT_TRUE(ds);
  QueryDataRequest req;
  req.PluginContext.Namespace = "stacks-12";
  req.PluginContext.User = sdk::backend::User{.Login = "alice"};
  // "TRUE" is in the wrong case on purpose; the second request further down sends the exact
  // "true".
  req.Headers = {{"FromAlert", "TRUE"}, {"X-ID-Token", "id-token-of-alice"}};
  // Eight queries: two have no executor and six are spread over five. M and M2 stand apart to show
  // that queries are grouped by type across the whole request.
  req.Queries = {Query("E", ""),          Query("X", "Azure Cost"),          Query("M", kAzureMonitor),
                 Query("L", kAzureLogAnalytics), Query("R", kAzureResourceGraph), Query("T", kAzureTraces),
                 Query("S", kSpanSeek),   Query("M2", kAzureMonitor)};
  auto resp = ds->QueryData(HostContext(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Responses.size(), req.Queries.size());

  // Types without executor: the fallback, whose source says whose fault it is.
  EXPECT_EQ(resp->Responses.at("E").Error.Message(), "no handler found for query type ''");
  // An empty type is blamed on the caller's side, but a named type without an executor, like
  // "Azure Cost" below, is blamed on the plugin.
  EXPECT_EQ(resp->Responses.at("E").ErrorSource, ErrorSource::kDownstream);
  EXPECT_EQ(resp->Responses.at("X").Error.Message(), "no handler found for query type 'Azure Cost'");
  EXPECT_EQ(resp->Responses.at("X").ErrorSource, ErrorSource::kPlugin);

  const std::map<std::string, std::vector<std::string>> want = {
      {kAzureMonitor, {"M", "M2"}}, {kAzureLogAnalytics, {"L"}}, {kAzureResourceGraph, {"R"}},
      {kAzureTraces, {"T"}},        {kSpanSeek, {"S"}},
  };
  for (const auto& [name, refs] : want) {
    SCOPED_TRACE(name);
    const auto& calls = recorders_.at(name)->calls;
    // One call per type, not per query: the monitor executor gets M and M2 together, in request
    // order.
    ASSERT_EQ(calls.size(), 1u);
    const auto& c = calls[0];
    EXPECT_EQ(c.refs, refs);
    EXPECT_EQ(c.ns, "stacks-12");
    EXPECT_EQ(c.name, "Azure Monitor (prod)");
    EXPECT_EQ(c.uid, "ds-uid-7");
    // The address and client must be those of this very service, so a mix-up between two services
    // would fail here.
    EXPECT_EQ(c.url, ds->info().Services.at(name).URL);
    EXPECT_EQ(c.client, ds->info().Services.at(name).HTTPClient);
    EXPECT_FALSE(c.from_alert) << "only the exact value \"true\" marks an alert";
    EXPECT_EQ(c.user_login, "alice");
    EXPECT_EQ(c.id_token, "id-token-of-alice");
  }
  // The calls worked on copies: the instance's record is unchanged.
  EXPECT_EQ(ds->info().Namespace, "");

  // The headers are replaced as a whole, and the same instance serves the second request, so its
  // call is appended at index 1.
  req.Headers = {{"FromAlert", "true"}};
  req.Queries = {Query("M3", kAzureMonitor)};
  ASSERT_TRUE(ds->QueryData(HostContext(), req));
  ASSERT_EQ(recorders_.at(kAzureMonitor)->calls.size(), 2u);
  EXPECT_TRUE(recorders_.at(kAzureMonitor)->calls[1].from_alert);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DatasourceTest, EveryServiceHasItsExecutor) {
  auto ds = Build();
  ASSERT_TRUE(ds);
  // Traces and trace lookups have executors of one kind, never one object.
  ASSERT_EQ(ds->executors().size(), 5u);
  // The pointers are compared because the types alone could not tell two executors from one
  // registered under both names.
  EXPECT_NE(ds->executors().at(kAzureTraces), ds->executors().at(kSpanSeek));

  for (const char* logs_kind : {kAzureLogAnalytics, kAzureTraces, kSpanSeek}) {
    // dynamic_pointer_cast gives null for an executor of another type, so this checks the concrete
    // class behind each name.
    EXPECT_TRUE(std::dynamic_pointer_cast<loganalytics::AzureLogAnalyticsDatasource>(ds->executors().at(logs_kind)))
        << logs_kind;
  }
  // The executors that forward the editor's requests share one proxy.
  auto metrics = std::dynamic_pointer_cast<metrics::AzureMonitorDatasource>(ds->executors().at(kAzureMonitor));
  auto graph =
      std::dynamic_pointer_cast<resourcegraph::AzureResourceGraphDatasource>(ds->executors().at(kAzureResourceGraph));
  ASSERT_TRUE(metrics);
  ASSERT_TRUE(graph);
  // Without this check two missing proxies would compare equal below and pass.
  ASSERT_TRUE(graph->Proxy);
  EXPECT_EQ(metrics->Proxy, graph->Proxy);
  // Building the instance and its executors sends nothing; requests start only with use.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DatasourceTest, DefaultSubscriptionThroughTheInstancesClient) {
  // The cloud's resource-manager URL ends with "/"; the path must not get a
  // doubled slash.
  server_->Route("GET", "/subscriptions", [](fakeazure::Call& c) {
    // Two subscriptions are listed so that taking the first differs from taking the last.
    fakeazure::ReplyJSON(c.res, 200,
                         R"({"value":[{"subscriptionId":"sub-first"},{"subscriptionId":"sub-second"}]})");
  });
  auto ds = Build();
  ASSERT_TRUE(ds);
  auto sub = utils::GetFirstSubscriptionOrDefault(HostContext(), ds->info(), sdk::log::Logger(logs_));
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(*sub, "sub-first");
  auto listings = [&] {
    std::vector<fakeazure::RecordedRequest> out;
    for (const auto& r : server_->Requests()) {
      // Matching the end of the path also catches "//subscriptions", so a doubled slash is found
      // here and then fails the exact comparison below instead of vanishing from the list.
      if (r.path.ends_with("subscriptions")) out.push_back(r);
    }
    return out;
  };
  auto got = listings();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/subscriptions");
  EXPECT_EQ(got[0].Param("api-version"), "2020-01-01");
  // The request is served by the fake server, yet the Host header must still carry the cloud's
  // name along with the server's port.
  EXPECT_EQ(got[0].header.Get("Host"), "management.azure.localhost:" + std::to_string(server_->Port()));
  const std::string auth = got[0].header.Get("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer "));
  // "Bearer " is 7 characters long; what follows must be a token that the fake Entra knows, not
  // just any text.
  EXPECT_TRUE(server_->entra().Lookup(auth.substr(7)));

  // A configured subscription is used as it stands.
  auto configured = Build(R"(,"subscriptionId":"sub-configured")");
  ASSERT_TRUE(configured);
  auto fixed = utils::GetFirstSubscriptionOrDefault(HostContext(), configured->info(), sdk::log::Logger(logs_));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, "sub-configured");
  // Still one listing, the one from before: the configured subscription was returned without
  // asking the server.
  EXPECT_EQ(listings().size(), 1u);
}

TEST_F(DatasourceTest, BuildFailuresAreReturnedUnchanged) {
  auto settings = Settings();
  // This replaces the whole secret map, leaving the client secret present but empty, which counts
  // as not found.
  settings.DecryptedSecureJSONData = {{"azureClientSecret", ""}};
  // The factory is called directly so that its own error can be compared word for word.
  auto inst = NewDatasourceFactory(options_)(HostContext(), settings);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().Message(), "unable to initialize HTTP Client: clientSecret not found");
  EXPECT_TRUE(sdk::backend::IsDownstreamError(inst.error()));
}

TEST_F(DatasourceTest, DroppingTheInstanceReleasesItsExecutors) {
  RecordExecutors();
  auto ds = Build();
  ASSERT_TRUE(ds);
  // Weak pointers watch the objects without keeping them alive.
  std::weak_ptr<RecordingExecutor> executor = recorders_.at(kAzureMonitor);
  std::weak_ptr<const http::Client> client = ds->info().Services.at(kAzureMonitor).HTTPClient;
  // The fixture's own references have to go first, or the executor would survive the instance
  // whatever the instance did.
  recorders_.clear();
  ds.reset();
  // Expiry shows that nothing else, such as a reference cycle, still holds the executor or the
  // client.
  EXPECT_TRUE(executor.expired());
  EXPECT_TRUE(client.expired());
}

}  // namespace
}  // namespace kv::azmon
