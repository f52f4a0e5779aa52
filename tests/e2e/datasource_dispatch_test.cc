// The real plugin executable under the host's launch protocol, with a
// datasource whose custom cloud points at fakeazure: each query reaches its
// executor or its refusal, and nothing is sent to the cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "azure_plugin_session.h"
#include "raw_client.h"

namespace {

using ::testing::HasSubstr;

// Sends queries that hold little more than a reference and a type, enough to see where each one is
// routed.
class DatasourceDispatch : public e2e::AzurePluginSession {
 protected:
  pluginv2::QueryDataResponse Query(const std::vector<std::pair<std::string, std::string>>& queries) {
    pluginv2::QueryDataRequest req;
    for (const auto& [ref, type] : queries) {
      auto* q = req.add_queries();
      q->set_refid(ref);
      q->set_querytype(type);
      // Both values are spliced in unescaped, so they must not contain quotes or backslashes.
      q->set_json(R"({"refId":")" + ref + R"(","queryType":")" + type + R"("})");
    }
    auto resp = session_->QueryData(std::move(req));
    // A fatal check cannot be used in a function that returns a value. A failed call is recorded
    // here and gives an empty response, which the callers' own checks must cope with.
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : pluginv2::QueryDataResponse();
  }
};

TEST_F(DatasourceDispatch, QueriesReachTheirExecutorOrRefusal) {
  // A deprecated type is answered alone: the other query is not run.
  auto deprecated = Query({{"A", "Application Insights"}, {"L", "Azure Log Analytics"}});
  ASSERT_EQ(deprecated.responses_size(), 1);
  const auto& a = deprecated.responses().at("A");
  // The expected text stops after "see", so the test does not depend on what the message points
  // to.
  EXPECT_THAT(a.error(), HasSubstr("query type: 'Application Insights' is no longer supported. Please migrate this "
                                   "query (see "));
  EXPECT_EQ(a.errorsource(), "downstream");

  struct Want {
    std::string ref, type, error, source;
    int status;
  };
  // Both types lack a handler and get status 500, but the source differs: a named type counts
  // against the plugin, an empty one against downstream.
  const std::vector<Want> wants = {
      {"X", "Azure Cost", "no handler found for query type 'Azure Cost'", "plugin", 500},
      {"E", "", "no handler found for query type ''", "downstream", 500},
  };
  // Both queries travel in one request, which shows that one refusal does not suppress the other,
  // unlike the deprecated type above.
  std::vector<std::pair<std::string, std::string>> queries;
  for (const auto& w : wants) queries.emplace_back(w.ref, w.type);
  auto resp = Query(queries);
  ASSERT_EQ(resp.responses_size(), static_cast<int>(wants.size()));
  for (const auto& w : wants) {
    SCOPED_TRACE(w.ref);
    ASSERT_TRUE(resp.responses().contains(w.ref));
    const auto& r = resp.responses().at(w.ref);
    EXPECT_EQ(r.error(), w.error);
    EXPECT_EQ(r.errorsource(), w.source);
    EXPECT_EQ(r.status(), w.status);
    EXPECT_EQ(r.frames_size(), 0);
  }

  // The fake's request list is not cleared in this test, so this covers both calls to Query.
  EXPECT_TRUE(server_->Requests().empty()) << "nothing reaches the cloud";
}

// A scrape before any datasource call already shows the instance metrics.
TEST_F(DatasourceDispatch, InstanceMetricsAreThereFromStartUp) {
  auto before = session_->CollectMetrics();
  ASSERT_TRUE(before) << before.error().Message();
  // The newlines on both sides pin a whole line, so a longer metric name or a value such as 0.5
  // does not match.
  EXPECT_THAT(*before, HasSubstr("\nplugins_active_instances 0\n"));
  EXPECT_THAT(*before, HasSubstr("\nplugins_datasource_instances_total 0\n"));

  // A query whose type has no handler still builds the datasource instance. Its answer is ignored,
  // since only the instance counts matter here.
  Query({{"X", "Azure Cost"}});
  auto after = session_->CollectMetrics();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_THAT(*after, HasSubstr("\nplugins_active_instances 1\n"));
  EXPECT_THAT(*after, HasSubstr("\nplugins_datasource_instances_total 1\n"));
}

TEST_F(DatasourceDispatch, ServesTheDataResourceAndStreamGroups) {
  // The server is asked for its services through gRPC reflection, so the check covers what is
  // registered and not what a generated stub assumes.
  auto listed = e2e::RawBidiOnce(session_->channel(), "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                 e2e::Field(7, ""));
  ASSERT_TRUE(listed.status.ok()) << listed.status.error_message();
  const auto names = e2e::ListedServices(listed.body);
  for (const char* want : {"pluginv2.Diagnostics", "pluginv2.Data", "pluginv2.Resource", "pluginv2.Stream"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }

  // The datasource offers no streams: the call reaches the built instance
  // and is answered Unimplemented.
  auto stub = pluginv2::Stream::NewStub(session_->channel());
  // The stub bypasses the session's own call methods, so the plugin context has to be copied into
  // the request by hand.
  pluginv2::SubscribeStreamRequest req;
  *req.mutable_plugincontext() = session_->plugin_context;
  req.set_path("live/cpu");
  pluginv2::SubscribeStreamResponse resp;
  auto ctx = session_->NewCallContext();
  const grpc::Status st = stub->SubscribeStream(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The text matters as well as the code: gRPC answers a method nobody implements with the same
  // code but an empty message.
  EXPECT_EQ(st.error_message(), "unimplemented");
}

}  // namespace
