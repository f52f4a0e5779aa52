// The allow-list of the resource proxy: the security boundary between the
// query editor and requests that carry the datasource's Azure token.
#include "azuremonitor/resourceproxy/allowed_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "azuremonitor/resourceproxy/resource_handler.h"
#include "azuremonitor/route_names.h"

namespace kv::azmon::resourceproxy {
namespace {

// Targets are what is left after the service prefix, already percent-decoded and without a query
// string. A request passes only if service, method and path all fit an entry, so most rows change
// one of the three, or a small part of the path, and expect a refusal.
TEST(AllowedResourcePaths, Table) {
  const std::string sub = "/subscriptions/9f8e7d6c-5b4a-4321-9876-0123456789ab";
  // A full resource path, used where a pattern allows several segments between the subscription
  // and the provider at the end.
  const std::string vm = sub + "/resourceGroups/rg-demo/providers/Microsoft.Compute/virtualMachines/vm-web-01";
  struct Case {
    std::string service, method, target;
    bool allowed;
  };
  // Some neighbouring rows differ in one detail. "/subscriptions/https:/locations" passes because
  // "https:" is one ordinary segment, while the form with "//" has an empty segment and is
  // refused. "rg..." and "..d" pass because only segments that are exactly "." or ".." count as
  // dot segments. The row with the NUL gives its length, 28, since the string would otherwise end
  // at the NUL and test a different path.
  const Case cases[] = {
      // Every entry of the list.
      {kAzureMonitor, "GET", "/subscriptions", true},
      {kAzureMonitor, "GET", sub + "/locations", true},
      {kAzureMonitor, "GET", sub + "/providers/Microsoft.CloudHealth/healthmodels", true},
      {kAzureMonitor, "GET", sub + "/providers/Microsoft.OperationalInsights/workspaces", true},
      {kAzureMonitor, "GET", vm + "/providers/microsoft.insights/metricNamespaces", true},
      {kAzureMonitor, "GET", vm + "/providers/microsoft.insights/metricdefinitions", true},
      {kAzureMonitor, "GET", vm + "/providers/microsoft.insights/metrics", true},
      {kAzureMonitor, "GET", sub + "/resourceGroups/rg/providers/Microsoft.OperationalInsights/workspaces/law/tables/Heartbeat", true},
      {kAzureLogAnalytics, "GET", "/v1/metadata", true},
      {kAzureLogAnalytics, "GET", "/v1" + sub + "/metadata", true},
      {kAzureLogAnalytics, "POST", "/usage/basiclogs", true},
      {kAzureResourceGraph, "POST", "/providers/Microsoft.ResourceGraph/resources", true},
      {kAzureResourceGraph, "POST", "/PROVIDERS/microsoft.resourcegraph/RESOURCES", true},
      // Methods are compared exactly.
      {kAzureMonitor, "POST", "/subscriptions", false},
      {kAzureMonitor, "get", "/subscriptions", false},
      {kAzureMonitor, "Get", "/subscriptions", false},
      {kAzureMonitor, "DELETE", vm + "/providers/microsoft.insights/metrics", false},
      {kAzureResourceGraph, "post", "/providers/Microsoft.ResourceGraph/resources", false},
      {kAzureResourceGraph, "GET", "/providers/Microsoft.ResourceGraph/resources", false},
      {kAzureLogAnalytics, "GET", "/usage/basiclogs", false},
      // Paths of one service are not paths of another.
      {kAzureLogAnalytics, "GET", "/subscriptions", false},
      {kAzureMonitor, "POST", "/providers/Microsoft.ResourceGraph/resources", false},
      {"Azure Traces", "GET", "/v1/metadata", false},
      // Anything else below a subscription.
      {kAzureMonitor, "GET", sub + "/resourceGroups/rg-demo", false},
      {kAzureMonitor, "GET", sub + "/resourceGroups", false},
      {kAzureMonitor, "GET", sub, false},
      {kAzureMonitor, "GET", "/", false},
      {kAzureMonitor, "GET", "", false},
      {kAzureMonitor, "GET", sub + "/providers/Microsoft.Authorization/roleAssignments", false},
      {kAzureMonitor, "GET", "/subscriptions/", false},
      {kAzureMonitor, "GET", "/subscriptions/x/locations/", false},
      {kAzureMonitor, "GET", "/subscriptions/x/y/locations", false},
      // The first two patterns are case-sensitive, the others are not.
      {kAzureMonitor, "GET", "/SUBSCRIPTIONS", false},
      {kAzureMonitor, "GET", "/Subscriptions", false},
      {kAzureMonitor, "GET", sub + "/Locations", false},
      {kAzureMonitor, "GET", vm + "/Providers/Microsoft.Insights/METRICS", true},
      {kAzureLogAnalytics, "GET", "/V1/metadata", false},
      // A "%" left after decoding, in any position.
      {kAzureMonitor, "GET", "/subscriptions/a%b/locations", false},
      {kAzureMonitor, "GET", "/subscriptions%", false},
      {kAzureMonitor, "GET", "%/subscriptions", false},
      {kAzureMonitor, "GET", "/subscriptions/%2e%2e/locations", false},
      {kAzureMonitor, "GET", vm + "/%2e%2e/%2e%2e/providers/microsoft.insights/metrics", false},
      // Dot segments and doubled slashes, wherever they stand; the "[^%]+"
      // patterns would otherwise let them climb out of the subscription.
      {kAzureMonitor, "GET", "/subscriptions/x/../../providers/microsoft.insights/metrics", false},
      {kAzureMonitor, "GET", "/subscriptions/x/./providers/microsoft.insights/metrics", false},
      {kAzureMonitor, "GET", "/subscriptions/../locations", false},
      {kAzureMonitor, "GET", "/subscriptions/./locations", false},
      {kAzureMonitor, "GET", "/subscriptions/x//providers/microsoft.insights/metrics", false},
      {kAzureMonitor, "GET", "//subscriptions", false},
      {kAzureMonitor, "GET", "/subscriptions/x/providers/microsoft.insights/metrics/..", false},
      {kAzureMonitor, "GET", "/subscriptions/x/providers/microsoft.insights/metrics/.", false},
      {kAzureLogAnalytics, "GET", "/v1/subscriptions/x/../../metadata", false},
      // Dots that are part of a name are names.
      {kAzureMonitor, "GET", "/subscriptions/x/resourceGroups/rg.../providers/a.b/c/..d/providers/microsoft.insights/metrics", true},
      // Backslashes, which some servers read as slashes.
      {kAzureMonitor, "GET", "/subscriptions/x\\..\\..\\y/locations", false},
      {kAzureMonitor, "GET", "/subscriptions/x\\y/locations", false},
      // NUL and control characters.
      {kAzureMonitor, "GET", std::string("/subscriptions/a\0b/locations", 28), false},
      {kAzureMonitor, "GET", "/subscriptions/a\nb/locations", false},
      {kAzureMonitor, "GET", "/subscriptions/a\rb/locations", false},
      {kAzureMonitor, "GET", "/subscriptions/a\tb/locations", false},
      {kAzureMonitor, "GET", "/subscriptions/a\x7f/locations", false},
      {kAzureMonitor, "GET", "/subscriptions\n", false},
      // Text that names another host is only ever a path segment here.
      {kAzureMonitor, "GET", "/subscriptions/@evil.localhost:443/locations", true},
      {kAzureMonitor, "GET", "/subscriptions/https:/locations", true},
      {kAzureMonitor, "GET", "/subscriptions/https://evil.localhost/locations", false},
      {kAzureMonitor, "GET", "https://evil.localhost/subscriptions", false},
      // Very long paths are judged like short ones.
      {kAzureMonitor, "GET", "/subscriptions/" + std::string(100000, 'a') + "/locations", true},
      {kAzureMonitor, "GET", "/subscriptions/" + std::string(100000, 'a') + "/../locations", false},
      {kAzureMonitor, "GET", "/subscriptions" + std::string(100000, '/'), false},
  };
  for (const auto& c : cases) {
    // Some targets are 100,000 characters long, so the trace shows only the first 120.
    SCOPED_TRACE(c.service + " " + c.method + " " + c.target.substr(0, 120));
    // Not fatal, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(isAllowedResourcePath(c.service, c.method, c.target), c.allowed);
  }
}

// The target starts at the second slash of the path and keeps that slash:
// "/azuremonitor/subscriptions" gives "/subscriptions", and "a/b/c" gives "/c". The name of the
// service is not checked here.
TEST(ResourceTarget, PiecesAfterTheServicePrefix) {
  struct Case {
    // The doubled slash in "/azuremonitor//x" is kept and not tidied, which leaves it visible to
    // the allow-list, where a path such as "//subscriptions" is refused.
    std::string path, target;
  } cases[] = {
      {"/azuremonitor/subscriptions", "/subscriptions"},
      {"/azuremonitor/", "/"},
      {"/azuremonitor/subscriptions/x/locations", "/subscriptions/x/locations"},
      {"/loganalytics/v1/metadata", "/v1/metadata"},
      {"/azuremonitor//x", "//x"},
      {"a/b/c", "/c"},
  };
  for (const auto& c : cases) {
    auto got = getTarget(c.path);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.target) << c.path;
  }
  // None of these has a second slash, so there is no target to return. "/azuremonitor" fails where
  // "/azuremonitor/" above gives "/".
  for (const std::string path : {"/azuremonitor", "", "azuremonitor", "/"}) {
    auto got = getTarget(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Message(), "the request should contain the service on its path");
  }
}

}  // namespace
}  // namespace kv::azmon::resourceproxy
