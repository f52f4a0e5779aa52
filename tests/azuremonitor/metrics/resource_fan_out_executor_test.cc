// Queries split per resource on the resource-manager path: the requests
// Azure receives and the frames and errors gathered under one reference ID.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakeazure/server.h"
#include "metrics_executor_fixture.h"
#include "sdk/data/frame.h"

namespace kv::azmon::metrics {
namespace {

using nlohmann::json;
using test::kSub;
using test::metricsQuery;
using test::MetricsExecutorTest;

// Has to differ from kSub by more than letter case, or the case of two subscriptions below would
// not split.
constexpr char kOtherSub[] = "1a2b3c4d-0000-4abc-8def-fedcba987654";  // "Korvane Demo Staging"

// Gives the bare path without a query string, because it is both compared with the path of a
// received request and used as the key of a scripted answer. The subscription is fixed to kSub.
std::string storagePath(const std::string& account) {
  return std::string("/subscriptions/") + kSub + "/resourceGroups/rg-demo/providers/Microsoft.Storage/storageAccounts/" +
         account + "/providers/microsoft.insights/metrics";
}

// All cases share one fixture, so each starts by clearing the recorded requests and log entries.
TEST_F(MetricsExecutorTest, QueriesThatOneRequestCannotServeAreSplitPerResource) {
  const std::string storage = R"({"metricNamespace":"Microsoft.Storage/storageAccounts"})";
  auto other_sub = metricsQuery("A", {"vm-web-01", "vm-web-02"}, "Percentage CPU");
  {
    json d = json::parse(other_sub.JSON);
    // Only the second resource moves to the other subscription; the first keeps what metricsQuery
    // gave it, so the two copies must go to different subscription paths.
    d["azureMonitor"]["resources"][1]["subscription"] = kOtherSub;
    other_sub.JSON = d.dump();
  }
  auto case_only = metricsQuery("A", {"vm-web-01", "vm-web-02"}, "Percentage CPU");
  {
    json d = json::parse(case_only.JSON);
    // Subscriptions are compared without regard to letter case, so this query stays whole, and its
    // single request carries kSub in its usual spelling.
    d["azureMonitor"]["resources"][1]["subscription"] = base::ToUpper(kSub);
    case_only.JSON = d.dump();
  }
  struct Case {
    std::string name;
    sdk::backend::DataQuery query;
    std::vector<std::string> want_paths;  // in order; "POST " marks the one multi-resource request
    size_t want_frames;
  };
  // A split request brings two series, so two of them add up to 4 frames, while the one
  // multi-resource request brings 2 for both machines.
  const std::vector<Case> cases = {
      {"two storage accounts", metricsQuery("A", {"acct1", "acct2"}, "Percentage CPU", storage),
       {storagePath("acct1"), storagePath("acct2")}, 4},
      {"two VMs of two subscriptions", other_sub,
       {test::vmURI("vm-web-01") + "/providers/microsoft.insights/metrics",
        std::string("/subscriptions/") + kOtherSub +
            "/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/vm-web-02/providers/"
            "microsoft.insights/metrics"},
       4},
      {"two VMs whose subscriptions differ in letter case only", case_only,
       {std::string("POST /subscriptions/") + kSub + "/providers/microsoft.insights/metrics"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    sink_->Clear();
    auto resp = Run({c.query});
    ASSERT_TRUE(resp) << resp.error().Message();
    const auto& a = resp->Responses.at("A");
    EXPECT_FALSE(a.Error) << a.Error.Message();
    EXPECT_EQ(a.Frames.size(), c.want_frames);
    for (const auto& f : a.Frames) EXPECT_EQ(f->RefID, "A");
    std::vector<std::string> paths;
    // The list keeps the order of arrival and is compared as a whole, so the requests must follow
    // the order of the resources in the query.
    for (const auto& r : MetricsRequests()) paths.push_back((r.method == "POST" ? "POST " : "") + r.path);
    EXPECT_EQ(paths, c.want_paths);
    // The split is logged once per query and the result once per copy. The counts are written as
    // 2, which fits only cases with two resources.
    if (c.want_paths.size() > 1) {
      auto split = sink_->Messages("split query by resource");
      ASSERT_EQ(split.size(), 1u);
      EXPECT_EQ(split[0]["refID"], "A");
      EXPECT_EQ(split[0]["numSubQueries"], 2);
      EXPECT_EQ(sink_->Messages("sub-query result").size(), 2u);
    }
  }
}

TEST_F(MetricsExecutorTest, AFailingSplitQueryCostsOnlyItsOwnFrames) {
  const std::string storage = R"({"metricNamespace":"Microsoft.Storage/storageAccounts"})";
  // The failures sit on both sides of acct2, which has no scripted answer. Its frames must survive
  // an error before it as well as one after it.
  server_->Script(storagePath("acct1"), {.status = 403, .body = R"({"error":{"code":"AuthorizationFailed"}})"});
  server_->Script(storagePath("acct3"), {.status = 404, .body = "gone"});
  auto resp = Run({metricsQuery("A", {"acct1", "acct2", "acct3"}, "Percentage CPU", storage),
                   metricsQuery("B", {"vm-web-01"}, "Percentage CPU")});
  ASSERT_TRUE(resp) << resp.error().Message();
  const auto& a = resp->Responses.at("A");
  EXPECT_EQ(a.Frames.size(), 2u);  // acct2's two series
  ASSERT_TRUE(a.Error);
  // The errors of the copies are joined with a line break, in resource order, into the single
  // error of A.
  EXPECT_EQ(a.Error.Message(),
            "request failed, status: 403 Forbidden, body: {\"error\":{\"code\":\"AuthorizationFailed\"}}\n"
            "request failed, status: 404 Not Found, body: gone");
  EXPECT_EQ(a.ErrorSource, ErrorSource::kDownstream);
  // Each failed copy is logged by itself, although the response holds one joined error.
  EXPECT_EQ(sink_->Messages("executeQuery error").size(), 2u);
  // The other query of the request is unaffected.
  EXPECT_FALSE(resp->Responses.at("B").Error);
  EXPECT_EQ(resp->Responses.at("B").Frames.size(), 2u);
}

}  // namespace
}  // namespace kv::azmon::metrics
