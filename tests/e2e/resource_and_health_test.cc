// The query editor's resource calls and "Save & test" from the host through
// the real executable to fakeazure: what Azure receives, what is refused
// before anything is sent, and what the host reads back.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/entra.h"
#include "fakeazure/resource_manager.h"

namespace {

using Answer = e2e::ResourceAnswer;

// Compares several views of a call made through the session that the base class provides: the
// answer the host gets, the requests the fake server recorded, and the tokens the fake Entra ID
// issued. The server's recording grows from call to call, so a test that makes a second call and
// counts requests again clears it in between. Several bodies and messages are pinned word for
// word.
class EditorAndHealth : public e2e::AzurePluginSession {};

TEST_F(EditorAndHealth, SubscriptionListThroughTheProxy) {
  Answer a = CallResource("GET", "azuremonitor/subscriptions?api-version=2020-01-01");
  EXPECT_EQ(a.status, 200);
  auto want = kv::fakeazure::Server::Fixture(kv::fakeazure::kDefaultSubscriptionsFixture);
  ASSERT_TRUE(want);
  EXPECT_EQ(a.body, *want);
  EXPECT_EQ(a.headers["Content-Type"], std::vector<std::string>{"application/json"});

  auto sent = server_->RequestsTo("/subscriptions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "api-version=2020-01-01");
  EXPECT_EQ(sent[0].header.Get("Host"), "management.azure.localhost:" + std::to_string(server_->Port()));
  const std::string auth = sent[0].header.Get("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer "));
  // The scheme prefix "Bearer " is seven characters long, so the rest is the token itself; finding
  // it in the fake's records ties it to the client it was issued to.
  auto token = server_->entra().Lookup(auth.substr(7));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->client_id, kClient);
}

TEST_F(EditorAndHealth, RefusedResourceCallsSendNothing) {
  struct Case {
    std::string method, target;
    // 403 is for a method or path the datasource does not support, 301 for a doubled slash or the
    // bare prefix, 404 for an unknown first segment. In the second case %2e%2e decodes to "..", so
    // subscriptions/x/../../providers/microsoft.insights/metrics would resolve to
    // providers/microsoft.insights/metrics.
    int status;
  } cases[] = {
      {"POST", "azuremonitor/subscriptions", 403},
      {"GET", "azuremonitor/subscriptions/x/%2e%2e/%2e%2e/providers/microsoft.insights/metrics", 403},
      {"GET", "azuremonitor/subscriptions/x/resourceGroups", 403},
      {"GET", "azuremonitor//subscriptions", 301},
      {"GET", "azuremonitor", 301},
      {"GET", "elsewhere/subscriptions", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = CallResource(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.body, R"({"error":"the requested resource path is not supported by this datasource"})");
    }
  }
  // The streamed message is evaluated only when the check fails, so element 0 is read only when
  // there is one.
  EXPECT_TRUE(server_->Requests().empty()) << server_->Requests()[0].path;
}

TEST_F(EditorAndHealth, HealthCheckAllOKThenWithAWrongSecret) {
  auto ok = session_->CheckHealth();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Status, kv::sdk::backend::HealthStatus::kOk);
  EXPECT_EQ(ok->Message, "Successfully connected to all Azure Monitor endpoints.");
  EXPECT_EQ(ok->JSONDetails, "");
  EXPECT_EQ(server_->RequestsTo("/subscriptions").size(), 1u);
  EXPECT_EQ(server_->RequestsTo("/providers/Microsoft.ResourceGraph/resources").size(), 1u);

  // Newer settings with a secret Entra ID does not know.
  auto* ds = session_->plugin_context.mutable_datasourceinstancesettings();
  ds->set_lastupdatedms(2);
  (*ds->mutable_decryptedsecurejsondata())["azureClientSecret"] = "Not-The-Secret-1";
  server_->ClearRequests();
  auto bad = session_->CheckHealth();
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_EQ(bad->Status, kv::sdk::backend::HealthStatus::kError);
  EXPECT_EQ(bad->Message, "One or more health checks failed. See details below.");
  auto details = nlohmann::json::parse(bad->JSONDetails, nullptr, false);
  ASSERT_TRUE(details.is_object()) << bad->JSONDetails;
  const std::string text = details["verboseMessage"];
  EXPECT_TRUE(text.starts_with("1. Error connecting to Azure Monitor endpoint: health check failed: "
                               "failed to retrieve Azure access token: "))
      << text;
  EXPECT_NE(text.find("invalid_client"), std::string::npos) << text;
  EXPECT_EQ(text.find("Not-The-Secret-1"), std::string::npos);
  // Without a token the subscriptions call is not made; the check can show this only because the
  // first health check's request was cleared above.
  EXPECT_TRUE(server_->RequestsTo("/subscriptions").empty());
}

}  // namespace
