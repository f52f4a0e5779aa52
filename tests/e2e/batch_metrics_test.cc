// A metrics query over 120 virtual machines from the host through the real
// executable, with the batch switch on: three regional batch requests at
// the fake, the frames read back by an independent Arrow reader.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/metrics_batch.h"
#include "tests/support/arrow_reader.h"

namespace {

using nlohmann::json;

constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";

class BatchMetricsQuery : public e2e::AzurePluginSession {
 protected:
  // The base SetUp creates the session and writes the JSON settings edited here. They are parsed
  // and extended, not replaced, so that the credentials stay in place.
  void SetUp() override {
    AzurePluginSession::SetUp();
    if (HasFatalFailure()) return;
    auto* ds = session_->plugin_context.mutable_datasourceinstancesettings();
    json settings = json::parse(ds->jsondata());
    settings["batchAPIEnabled"] = true;
    ds->set_jsondata(settings.dump());
  }

  static std::string Query(int n) {
    json resources = json::array();
    char name[16];
    for (int i = 0; i < n; ++i) {
      // Names run from "vm-000" to "vm-119" for 120 machines and fit the buffer with their
      // terminator.
      std::snprintf(name, sizeof name, "vm-%03d", i);
      resources.push_back({{"subscription", kSub}, {"resourceGroup", "rg-demo"}, {"resourceName", name}});
    }
    // The region is given once for the whole query, since the resources above carry none.
    return e2e::CPUMetricsQuery(kSub, resources,
                                {{"region", "westeurope"}, {"alias", "{{ resourcename }} ({{ subscription }})"}});
  }
};

TEST_F(BatchMetricsQuery, OneHundredTwentyVirtualMachinesInThreeBatchRequests) {
  auto resp = session_->QueryData(MetricsQueryRequest(Query(120)));
  ASSERT_TRUE(resp) << resp.error().Message();
  // at() on a protobuf map aborts the process when the key is missing, so its presence is asserted
  // first.
  ASSERT_TRUE(resp->responses().contains("A"));
  const auto& a = resp->responses().at("A");
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(a.frames_size(), 120);

  auto sent = server_->RequestsTo(std::string("/subscriptions/") + kSub + "/metrics:getBatch");
  ASSERT_EQ(sent.size(), 3u);
  // Requests may arrive in any order and two have the same size, so the sizes are compared as a
  // multiset: 120 machines split into 50, 50 and 20.
  std::multiset<size_t> sizes;
  for (const auto& r : sent) {
    EXPECT_TRUE(r.header.Get("Host").starts_with("westeurope.metrics.")) << r.header.Get("Host");
    // The query asks for an "auto" grain, so this value was worked out by the plugin from the time
    // range and interval.
    EXPECT_EQ(r.Param("interval"), "PT5M");
    sizes.insert(json::parse(r.body)["resourceids"].size());
  }
  EXPECT_EQ(sizes, (std::multiset<size_t>{20, 50, 50}));
  EXPECT_LE(server_->batch().MaxInFlight(), 10);
  EXPECT_TRUE(server_->RequestsTo("/batch").empty());

  auto doc = kv::test::ReadArrowIndependently(a.frames(0));
  ASSERT_TRUE(doc) << doc.error().Message();
  const json& fields = (*doc)["schema"]["fields"];
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1]["name"], "Percentage CPU");
  // The six values match the six five-minute steps. The missing one must stay null, neither
  // dropped nor turned into zero.
  EXPECT_EQ((*doc)["columns"][1]["values"], (json{21.5, 23.0, 24.5, nullptr, 27.5, 29.0}));
  std::string config;
  // Metadata is a list of key and value pairs, and the "config" value is itself JSON text, hence
  // the second parse. If the entry is missing, parsing the empty text throws and the test fails.
  for (const auto& entry : fields[1]["metadata"]) {
    if (entry[0] == "config") config = entry[1];
  }
  // The alias expands to the resource name and the subscription's display name, not its id.
  EXPECT_EQ(json::parse(config)["displayName"], "vm-000 (Korvane Demo Production)");
}

}  // namespace
