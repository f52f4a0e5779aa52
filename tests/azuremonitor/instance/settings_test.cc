/*
 * Covers the typed datasource settings and the time limits worked out from them.
 * decodeInstanceSettings turns the stored JSON into typed settings plus the raw document, and
 * ToJSON writes the typed part back. resolveTimeout then combines a service's own limit, an older
 * general limit read by legacyTimeout and a built-in default. An absent limit and a limit of zero
 * mean different things, and that difference has to survive each of these steps.
 */
#include <gtest/gtest.h>

#include "azuremonitor/instance_steps.h"
#include "azuremonitor/route_timeouts.h"
#include "azuremonitor/types/settings.h"

namespace kv::azmon {
namespace {

using namespace std::chrono_literals;

TEST(InstanceSettings, Decoding) {
  struct Case {
    std::string json;
    std::string want_error;
    AzureMonitorSettings want;
  };
  AzureMonitorSettings full;
  full.SubscriptionId = "sub";
  full.LogAnalyticsDefaultWorkspace = "ws";
  full.AppInsightsAppId = "app";
  full.BatchAPIEnabled = true;
  full.MetricsTimeout = 12.5;
  // Zero and negative limits are stored as given. Decoding does not interpret them; resolveTimeout
  // does that later.
  full.LogsTimeout = 0;
  full.ResourceGraphTimeout = -1;
  // Member names match in any letter case, unknown members are ignored, and a null member is the
  // same as an absent one. A document that is just null reads as an empty object, but other
  // non-object documents are errors. Types are strict, so "30" is not accepted as a number.
  const Case cases[] = {
      {"{}", "", {}},
      {"null", "", {}},
      {R"({"SUBSCRIPTIONID":"sub","logAnalyticsDefaultWorkspace":"ws","appinsightsappid":"app",
          "batchAPIEnabled":true,"metricsTimeout":12.5,"LogsTimeout":0,"resourceGraphTimeout":-1,
          "unknown":{"deep":[1]}})",
       "", full},
      {R"({"subscriptionId":null,"logsTimeout":null})", "", {}},
      {"[1]", "error reading settings: the settings should be a JSON object", {}},
      {"\"text\"", "error reading settings: the settings should be a JSON object", {}},
      {R"({"logsTimeout":"30"})", "error reading settings: the member \"logsTimeout\" should be a number", {}},
      {R"({"batchAPIEnabled":"true"})", "error reading settings: the member \"batchAPIEnabled\" should be a boolean",
       {}},
      {R"({"subscriptionId":5})", "error reading settings: the member \"subscriptionId\" should be a string", {}},
  };
  for (const auto& c : cases) {
    auto d = decodeInstanceSettings(c.json);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(d.has_value()) << c.json;
      EXPECT_EQ(d.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(d.has_value()) << c.json << ": " << d.error().Message();
    EXPECT_EQ(d->Settings, c.want) << c.json;
    // This holds even for the null document, so later code can look up members without checking
    // the type first.
    EXPECT_TRUE(d->JSONData.is_object()) << c.json;
  }
  auto bad = decodeInstanceSettings("{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("error reading settings: invalid JSON")) << bad.error().Message();
}

TEST(InstanceSettings, WritesTimeLimitsOnlyWhenPresent) {
  AzureMonitorSettings s;
  s.SubscriptionId = "a<b";
  EXPECT_EQ(types::ToJSON(s),
            R"({"subscriptionId":"a\u003cb","logAnalyticsDefaultWorkspace":"","appInsightsAppId":"",)"
            R"("batchAPIEnabled":false})");
  // Zero is a real value, so it has to appear in the output, where an unset limit is left out.
  s.LogsTimeout = 0;
  s.MetricsTimeout = 12.5;
  EXPECT_EQ(types::ToJSON(s),
            R"({"subscriptionId":"a\u003cb","logAnalyticsDefaultWorkspace":"","appInsightsAppId":"",)"
            R"("batchAPIEnabled":false,"logsTimeout":0,"metricsTimeout":12.5})");
}

// Uses EXPECT because a failed ASSERT returns without a value, which does not compile in a
// function that returns one. A failed decode is reported and the caller continues with default
// settings.
AzureMonitorSettings settingsOf(const std::string& json) {
  auto d = decodeInstanceSettings(json);
  EXPECT_TRUE(d.has_value()) << json;
  return d ? d->Settings : AzureMonitorSettings{};
}

// The order of preference is the service's own limit, then the legacy one, then the default for
// the service. A route that belongs to no known service gets zero, even when a legacy limit is
// set.
TEST(RouteTimeouts, ResolvedPerService) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    std::string settings;
    std::optional<ns> legacy;
    std::string route;
    ns want;
  };
  // For the last two rows, 1.0000000019 seconds is 1000000001.9ns and is cut to 1000000001ns,
  // while 1e300 seconds does not fit the duration type and becomes its maximum instead of
  // overflowing.
  const Case cases[] = {
      // Defaults by service.
      {"{}", std::nullopt, "Azure Monitor", 30s},
      {"{}", std::nullopt, "Azure Portal", 30s},
      {"{}", std::nullopt, "Azure Monitor Batch Metrics", 30s},
      {"{}", std::nullopt, "Azure Resource Graph", 30s},
      {"{}", std::nullopt, "Azure Log Analytics", 180s},
      {"{}", std::nullopt, "Azure Traces", 180s},
      {"{}", std::nullopt, "spanseek", 180s},
      {"{}", std::nullopt, "Something Else", 0s},
      {"{}", 45s, "Something Else", 0s},
      // The metrics setting covers the metrics routes only.
      {R"({"metricsTimeout":12.5})", std::nullopt, "Azure Monitor", 12500ms},
      {R"({"metricsTimeout":12.5})", std::nullopt, "Azure Portal", 12500ms},
      {R"({"metricsTimeout":12.5})", std::nullopt, "Azure Monitor Batch Metrics", 12500ms},
      {R"({"metricsTimeout":12.5})", std::nullopt, "Azure Resource Graph", 30s},
      {R"({"metricsTimeout":12.5})", std::nullopt, "Azure Log Analytics", 180s},
      {R"({"resourceGraphTimeout":7})", std::nullopt, "Azure Resource Graph", 7s},
      // Zero means no limit; a negative value falls back.
      {R"({"logsTimeout":0})", 45s, "Azure Log Analytics", 0s},
      {R"({"logsTimeout":0})", std::nullopt, "spanseek", 0s},
      {R"({"logsTimeout":-1})", 45s, "Azure Traces", 45s},
      {R"({"logsTimeout":-1})", std::nullopt, "Azure Log Analytics", 180s},
      {"{}", 45s, "Azure Monitor", 45s},
      // Fractions below a nanosecond are dropped; huge values are clamped.
      {R"({"metricsTimeout":1.0000000019})", std::nullopt, "Azure Monitor", 1000000001ns},
      {R"({"metricsTimeout":1e300})", std::nullopt, "Azure Monitor", ns::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveTimeout(c.route, settingsOf(c.settings), c.legacy), c.want)
        << c.settings << " " << c.route;
  }
}

TEST(RouteTimeouts, LegacyTimeout) {
  // Strings, nulls and negative numbers all read as no legacy limit, which lets resolveTimeout go
  // on to the service default. Zero is kept as a value, fractions work (20.5 gives 20500ms), and
  // the name matches in either letter case.
  const std::pair<std::string, std::optional<std::chrono::nanoseconds>> cases[] = {
      {"{}", std::nullopt},
      {R"({"timeout":"30"})", std::nullopt},
      {R"({"timeout":-1})", std::nullopt},
      {R"({"timeout":null})", std::nullopt},
      {R"({"timeout":0})", 0s},
      {R"({"timeout":20.5})", 20500ms},
      {R"({"Timeout":60})", 60s},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(legacyTimeout(nlohmann::json::parse(json)), want) << json;
}

}  // namespace
}  // namespace kv::azmon
