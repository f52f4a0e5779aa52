// A metrics query from the host through the real executable to a fake Azure
// Resource Manager: the request Azure receives, and the Arrow frames read
// back by an independent reader.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/arrow_reader.h"
#include "azure_plugin_session.h"
#include "fakeazure/entra.h"
#include "fakeazure/resource_manager.h"

namespace {

using nlohmann::json;

// Builds a CPU query over two virtual machines, sends it through the running plugin and checks
// both ends: what the fake Azure recorded and what came back to the host. The fixture's Run sends
// the JSON that TwoVMQuery writes, while the base session supplies the host connection, the fake
// server and the plugin process. Faults are scripted on the server before a query goes out, and
// recorded requests are read after it. The cancel test does without Run, because it needs a call
// it can abort midway.
constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

std::string vmURI(const std::string& name) {
  return std::string("/subscriptions/") + kSub + "/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/" +
         name;
}

class MetricsQuery : public e2e::AzurePluginSession {
 protected:
  // A failed call is recorded as a test failure and turned into an empty response, so the caller's
  // check for answer A then stops the test. The message behind EXPECT_TRUE is evaluated on failure
  // alone, so error() is not touched after a good call.
  pluginv2::QueryDataResponse Run(const std::string& query_json) {
    auto resp = session_->QueryData(MetricsQueryRequest(query_json));
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : pluginv2::QueryDataResponse();
  }

  static std::string TwoVMQuery(const std::string& extra = "") {
    // The plugin fills in the alias: for the first machine it gives "vm-web-01 Percentage CPU
    // (...)", with the subscription's display name in the brackets, not its ID.
    json monitor = {{"region", "westeurope"}, {"alias", "{{ resourcename }} {{ metric }} ({{ subscription }})"}};
    // Keys in extra replace the same keys of monitor whole; nested objects are not merged.
    if (!extra.empty()) monitor.update(json::parse(extra));
    return e2e::CPUMetricsQuery(kSub, e2e::DemoVMResources(kSub, {"vm-web-01", "vm-web-02"}), monitor);
  }
};

TEST_F(MetricsQuery, TwoVirtualMachinesAsAzureReceivesAndTheHostReadsThem) {
  auto resp = Run(TwoVMQuery());
  ASSERT_TRUE(resp.responses().contains("A"));
  const auto& a = resp.responses().at("A");
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(a.frames_size(), 2);

  // One subscription-level POST with the resources in the body's filter,
  // carrying a token that Entra ID issued for the resource manager.
  const std::string path = std::string("/subscriptions/") + kSub + "/providers/microsoft.insights/metrics";
  auto sent = server_->RequestsTo(path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Param("api-version"), "2021-05-01");
  EXPECT_EQ(sent[0].Param("metricnames"), "Percentage CPU");
  EXPECT_EQ(sent[0].Param("metricnamespace"), "Microsoft.Compute/virtualMachines");
  EXPECT_EQ(sent[0].Param("region"), "westeurope");
  EXPECT_EQ(sent[0].Param("aggregation"), "Average");
  EXPECT_EQ(sent[0].Param("interval"), "PT5M");
  EXPECT_EQ(sent[0].Param("timespan"), "2024-05-01T10:00:00Z/2024-05-01T10:30:00Z");
  EXPECT_EQ(sent[0].params.count("$filter"), 0u);
  // Compared as exact text: dump() adds no spaces, and the machines must appear in the order in
  // which TwoVMQuery lists them.
  EXPECT_EQ(sent[0].body, json({{"filter", "Microsoft.ResourceId eq '" + vmURI("vm-web-01") +
                                               "' or Microsoft.ResourceId eq '" + vmURI("vm-web-02") + "'"}})
                              .dump());
  const std::string auth = sent[0].header.Get("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer "));
  // Skips the seven characters of "Bearer " and looks the rest up among the tokens the fake has
  // issued.
  auto issued = server_->entra().Lookup(auth.substr(7));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->client_id, kClient);
  EXPECT_EQ(issued->scope, server_->ServiceURL("management") + "/.default");
  // The version after the slash is left open.
  EXPECT_TRUE(sent[0].header.Get("User-Agent").find("korvane-azure-monitor-datasource/") != std::string::npos);

  struct Want {
    std::string vm;
    json values;
  };
  // A nullptr is a time slot without a value. The row must arrive as null and not be dropped, so
  // both frames keep six rows.
  const std::vector<Want> wants = {
      {"vm-web-01", json{10.0, 11.5, 13.0, 14.5, nullptr, 17.5}},
      {"vm-web-02", json{nullptr, 31.5, 33.0, 34.5, 36.0, nullptr}},
  };
  // Frame i is matched with wants[i], so the order of the frames is checked too. The count
  // asserted above keeps frames(1) in range.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(wants[i].vm);
    auto doc = kv::test::ReadArrowIndependently(a.frames(i));
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(kv::test::ArrowMetadata((*doc)["schema"]["metadata"], "refId"), "A");
    const json& fields = (*doc)["schema"]["fields"];
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0]["name"], "Time");
    EXPECT_EQ(fields[0]["type"], "Timestamp[NANOSECOND]");
    EXPECT_EQ(fields[1]["name"], "Percentage CPU");
    EXPECT_EQ(fields[1]["type"], "Float64");
    EXPECT_EQ(kv::test::ArrowMetadata(fields[1]["metadata"], "labels"), R"({"resourceName":")" + wants[i].vm + R"("})");
    const json config = json::parse(kv::test::ArrowMetadata(fields[1]["metadata"], "config"));
    EXPECT_EQ(config["displayName"], wants[i].vm + " Percentage CPU (Korvane Demo Production)");
    EXPECT_EQ(config["unit"], "percent");
    // Indexing a const json array past its end is undefined, so these two checks leave the test
    // before links[0] is read.
    ASSERT_TRUE(config["links"].is_array());
    ASSERT_FALSE(config["links"].empty());
    EXPECT_EQ(config["links"][0]["title"], "View query in Azure Portal");
    EXPECT_EQ(config["links"][0]["targetBlank"], true);
    // Nanoseconds as text, five minutes apart like the PT5M interval: 1714557600 s is 10:00 UTC
    // and the last stamp, 1500 s later, is 10:25. The end of the timespan, 10:30, has no row.
    EXPECT_EQ((*doc)["columns"][0]["values"],
              (json{"1714557600000000000", "1714557900000000000", "1714558200000000000", "1714558500000000000",
                    "1714558800000000000", "1714559100000000000"}));
    EXPECT_EQ((*doc)["columns"][1]["values"], wants[i].values);
  }
}

TEST_F(MetricsQuery, AzureFailuresReachTheHostWithTheirSource) {
  const std::string path = std::string("/subscriptions/") + kSub + "/providers/microsoft.insights/metrics";
  struct Case {
    std::string name;
    kv::fakeazure::Fault fault;
    std::string error_part, source;
  };
  // The cases share one server, so times bounds each fault to what its own query uses up.
  const std::vector<Case> cases = {
      {"throttled", {.status = 429, .body = R"({"error":{"code":"TooManyRequests","message":"slow down"}})", .times = 1},
       "slow down", "downstream"},
      {"bad JSON", {.kind = kv::fakeazure::Fault::Kind::kBadJSON, .status = 200, .times = 1},
       "failed to decode the metrics response: ", "plugin"},
      // Twice: a connection found dead on reuse is retried once.
      {"connection reset", {.kind = kv::fakeazure::Fault::Kind::kReset, .times = 2}, "", "downstream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Script(path, c.fault);
    auto resp = Run(TwoVMQuery());
    ASSERT_TRUE(resp.responses().contains("A"));
    const auto& a = resp.responses().at("A");
    EXPECT_NE(a.error(), "");
    // An empty error_part is found at position 0 of any text, so for the reset case the check
    // above is the one that counts.
    EXPECT_NE(a.error().find(c.error_part), std::string::npos) << a.error();
    EXPECT_EQ(a.errorsource(), c.source) << a.error();
    EXPECT_EQ(a.frames_size(), 0);
  }
}

// A host that gives up on a query: the plugin stops waiting for Azure soon
// after, instead of holding the call until Azure answers.
TEST_F(MetricsQuery, HostCancelEndsTheWaitForAzure) {
  using namespace std::chrono_literals;
  const std::string path = e2e::SingleVMMetricsPath(kSub);
  // The silence of 30 s outlasts the waits below, so an answer from Azure cannot be what ends the
  // call.
  server_->Script(path, {.kind = kv::fakeazure::Fault::Kind::kSilence, .hold = 30s});
  auto request = e2e::SingleVMMetricsRequest(kSub);
  *request.mutable_plugincontext() = session_->plugin_context;
  // With a plain stub the test holds the call's context itself, which it needs for TryCancel.
  auto stub = pluginv2::Data::NewStub(session_->channel());
  auto call_ctx = session_->NewCallContext();
  grpc::Status status;
  // The blocking call runs on its own thread so that the test can cancel it meanwhile. It writes
  // status by reference, so status may be read only after the join.
  std::thread call([&] {
    pluginv2::QueryDataResponse resp;
    status = stub->QueryData(call_ctx.get(), request, &resp);
  });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // A cancel sent before the request has reached Azure would not test the wait, so this polls
  // until the request is recorded, for ten seconds at most.
  while (server_->RequestsTo(path).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(server_->RequestsTo(path).empty()) << "the query never reached Azure";
  const auto cancelled_at = std::chrono::steady_clock::now();
  call_ctx->TryCancel();
  call.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // The plugin's own record of the call, written when its handler returns.
  ASSERT_TRUE(process_->WaitForStderr(R"("status":"cancelled")", 5s)) << "the plugin still waits for Azure";
  // Counted from just before the cancel, so the 3 s cover the join and the wait for the log
  // record. A record that took 4 s would pass the 5 s wait and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s);
}

}  // namespace
