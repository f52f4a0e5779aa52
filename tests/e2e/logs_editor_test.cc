// The logs editor's schema and cost estimate from the host through the real
// executable to fakeazure: what Log Analytics receives and what the editor
// reads back, in every coding the service may answer with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/log_analytics.h"
#include "fakeazure/logs_metadata.h"

namespace {

using nlohmann::json;

// It starts without a slash, as kComponent does, because the resource paths below add
// "loganalytics/v1/" in front. The usage payload needs an absolute resource ID and prepends the
// slash itself.
constexpr char kWorkspace[] =
    "subscriptions/44693801-6ee6-49de-9b2d-9106972f9572/resourceGroups/cloud-datasources/providers/"
    "Microsoft.OperationalInsights/workspaces/AppInsightsTestDataWorkspace";
constexpr char kComponent[] =
    "subscriptions/44693801-6ee6-49de-9b2d-9106972f9572/resourceGroups/cloud-datasources/providers/"
    "microsoft.insights/components/shop-web";

using e2e::ResourceAnswer;

// Holds the two fake APIs on the one server_ of the session. Tests set how metadata_ answers, call
// the plugin, then read the recorded requests back from server_.
class LogsEditor : public e2e::AzurePluginSession {
 protected:
  // The base class goes first, because both fakes are built on its server_.
  void SetUp() override {
    AzurePluginSession::SetUp();
    metadata_ = std::make_unique<kv::fakeazure::LogsMetadata>(*server_);
    logs_ = std::make_unique<kv::fakeazure::LogAnalytics>(*server_);
  }

  // Keeps the order of the answer, so the expectations compare order as well as names. The body
  // must be JSON with a "tables" list: reading a key from a const json does not create a missing
  // one.
  static std::vector<std::string> TableNames(const std::string& body) {
    std::vector<std::string> out;
    const json doc = json::parse(body);
    for (const auto& t : doc["tables"]) out.push_back(t["name"].get<std::string>());
    return out;
  }

  std::unique_ptr<kv::fakeazure::LogsMetadata> metadata_;
  std::unique_ptr<kv::fakeazure::LogAnalytics> logs_;
};

TEST_F(LogsEditor, SchemaOfAWorkspaceAndAComponentInEveryCoding) {
  for (const std::string encoding : {"", "gzip", "deflate", "br"}) {
    SCOPED_TRACE("encoding " + encoding);
    metadata_->SetEncoding(encoding);
    // The request log would otherwise grow with each coding, and the count of two metadata
    // requests below would fail from the second pass on.
    server_->ClearRequests();

    ResourceAnswer ws = CallResource("GET", "loganalytics/v1/" + std::string(kWorkspace) + "/metadata");
    EXPECT_EQ(ws.status, 200) << ws.body;
    EXPECT_EQ(ws.Header("Content-Type"), "application/json");
    EXPECT_EQ(TableNames(ws.body), (std::vector<std::string>{"AzureActivity", "Heartbeat"}));
    EXPECT_EQ(json::parse(ws.body)["workspaces"][0]["name"], "AppInsightsTestDataWorkspace");

    ResourceAnswer app = CallResource("GET", "loganalytics/v1/" + std::string(kComponent) + "/metadata");
    EXPECT_EQ(app.status, 200) << app.body;
    EXPECT_EQ(TableNames(app.body), (std::vector<std::string>{"requests", "traces"}));

    // The calls run one after the other, so sent[0] belongs to the workspace and sent[1] to the
    // component.
    std::vector<kv::fakeazure::RecordedRequest> sent;  // the token requests left out
    for (auto& r : server_->Requests()) {
      if (r.path.ends_with("/metadata")) sent.push_back(std::move(r));
    }
    ASSERT_EQ(sent.size(), 2u);
    // The format differs by resource kind: v4 for a workspace, v3 for a component. The two
    // exclusions are the same.
    EXPECT_EQ(sent[0].header.Get("Prefer"), "metadata-format-v4,exclude-resourcetypes,exclude-customfunctions");
    EXPECT_EQ(sent[1].header.Get("Prefer"), "metadata-format-v3,exclude-resourcetypes,exclude-customfunctions");
    for (const auto& r : sent) {
      // The recorded query is still percent-encoded: %2C is a comma, so four sections are
      // selected.
      EXPECT_EQ(r.query, "select=categories%2Csolutions%2Ctables%2Cworkspaces");
      EXPECT_TRUE(r.header.Get("Authorization").starts_with("Bearer "));
    }
  }
}

TEST_F(LogsEditor, SchemaAnswersItCannotReadAreErrors) {
  struct Case {
    std::string name;
    std::string encoding;
    // Decoded size handed to the fake: 128u << 20 is 134217728 bytes, twice the limit of 67108864
    // that the error quotes.
    size_t bomb;
    std::string error;
  } cases[] = {
      {"an unknown coding", "compress", 0, "failed to read metadata response: unexpected encoding type compress"},
      // 128 KiB on the wire, 128 MiB decoded: stopped at the answer limit.
      {"a compression bomb", "", 128u << 20,
       "failed to read metadata response: gzip: the decoded body is larger than the response limit of 67108864 "
       "bytes: http: response body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both knobs are set on each pass, so the unknown coding of the first case does not leak into
    // the second.
    metadata_->SetEncoding(c.encoding);
    metadata_->SetBomb(c.bomb);
    ResourceAnswer a = CallResource("GET", "loganalytics/v1/" + std::string(kWorkspace) + "/metadata");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    // The whole body is compared, so the wording of the error is part of what this test pins down.
    EXPECT_EQ(a.body, json({{"error", c.error}}).dump());
  }
}

TEST_F(LogsEditor, UsageEstimateOfABasicTable) {
  // The times are strings of epoch milliseconds, which the plugin has to parse as integers.
  const json payload = {{"table", "ContainerLogV2"},
                        {"resource", "/" + std::string(kWorkspace)},
                        {"queryType", "Azure Log Analytics"},
                        {"from", "1730419200000"},  // 2024-11-01
                        {"to", "1733011200000"},    // 2024-12-01
                        {"logTier", "Basic"}};
  ResourceAnswer a = CallResource("POST", "loganalytics/usage/basiclogs", payload.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "0.123000");

  // The payload's resource begins with a slash, yet the path must have a single one after /v1.
  auto sent = server_->RequestsTo("/v1/" + std::string(kWorkspace) + "/query");
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["query"],
            "Usage \n| where DataType == \"ContainerLogV2\"\n| where IsBillable == true\n"
            "| summarize BillableDataGB = round(sum(Quantity) / 1000, 3)");
  // The payload spans 30 days, but the query is cut to the last 8: 1 December less 8 days is 23
  // November. The end stays as given.
  EXPECT_EQ(body["timespan"], "2024-11-23T00:00:00Z/2024-12-01T00:00:00Z");

  // A payload the estimate cannot read is the editor's error to see.
  ResourceAnswer bad = CallResource("POST", "loganalytics/usage/basiclogs", R"({"table":"T","resource":"w","from":"x","to":"1"})");
  // "x" is the one time here that is no integer ("1" parses), so the error names the from time.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            json({{"error", R"(failed to convert from time: strconv.ParseInt: parsing "x": invalid syntax)"}}).dump());
}

}  // namespace
