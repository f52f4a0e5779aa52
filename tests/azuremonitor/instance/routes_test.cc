/*
 * Covers how a datasource's routes are built and the values derived from them.
 * getAzureMonitorRoutes picks a cloud from the credentials or the host settings, then builds a
 * route map from a built-in table, a registered custom cloud or the document's own
 * customizedRoutes. The remaining tests take the smaller pieces separately: turning an audience
 * into a token scope, listing the endpoints a route may reach, and filling in assertion service
 * settings from the environment. Expected maps and messages are compared whole, so an added or
 * missing route fails as well.
 */
#include "azuremonitor/routes.h"

#include <gtest/gtest.h>

#include "azure/settings/clouds.h"
#include "azuremonitor/allowed_endpoints.h"
#include "azuremonitor/assertion_service.h"

namespace kv::azmon {
namespace {

namespace cred = azure::credentials;
namespace az = azure::settings;
using Headers = std::map<std::string, std::string>;

// Client-secret credentials name their own cloud, so this is how the tests steer the route builder
// to a particular one.
cred::CredentialsPtr clientSecretOn(const std::string& cloud) {
  auto c = std::make_shared<cred::AzureClientSecretCredentials>();
  c->AzureCloud = cloud;
  c->ClientSecret = "s";
  return c;
}

TEST(Routes, BuiltinCloudTables) {
  // The management and logs URLs end in a slash while the portal and data plane URLs do not, which
  // is why the expected scopes below are joined in two ways.
  struct Case {
    std::string cloud, management, logs, portal, data_plane;
  };
  const Case cases[] = {
      {"AzureCloud", "https://management.azure.com/", "https://api.loganalytics.io/", "https://portal.azure.com",
       "https://metrics.monitor.azure.com"},
      {"AzureChinaCloud", "https://management.chinacloudapi.cn/", "https://api.loganalytics.azure.cn/",
       "https://portal.azure.cn", "https://metrics.monitor.azure.cn"},
      {"AzureUSGovernment", "https://management.usgovcloudapi.net/", "https://api.loganalytics.us/",
       "https://portal.azure.us", "https://metrics.monitor.azure.us"},
  };
  const Headers app = {{"x-ms-app", "Korvane"}};
  // The three logs routes carry a cache header on top of the common application header.
  const Headers logs_headers = {{"x-ms-app", "Korvane"}, {"Cache-Control", "public, max-age=60"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloud);
    auto routes = getAzureMonitorRoutes(az::AzureSettings{}, clientSecretOn(c.cloud), "{}");
    ASSERT_TRUE(routes.has_value()) << routes.error().Message();
    // The portal route has neither scopes nor headers. The time limits are all zero at this stage,
    // because getInstanceRoutes sets them later.
    const RouteMap want = {
        {"Azure Monitor", {c.management, {c.management + ".default"}, app, {}}},
        {"Azure Resource Graph", {c.management, {c.management + ".default"}, app, {}}},
        {"Azure Log Analytics", {c.logs, {c.logs + ".default"}, logs_headers, {}}},
        {"Azure Traces", {c.logs, {c.logs + ".default"}, logs_headers, {}}},
        {"spanseek", {c.logs, {c.logs + ".default"}, logs_headers, {}}},
        {"Azure Portal", {c.portal, {}, {}, {}}},
        {"Azure Monitor Batch Metrics", {c.data_plane, {c.data_plane + "/.default"}, app, {}}},
    };
    EXPECT_EQ(*routes, want);
  }

  // Kinds without a cloud of their own follow the settings' default cloud.
  az::AzureSettings china;
  china.Cloud = "AzureChinaCloud";
  // Managed identity credentials have no cloud field to set, so China is reached through the
  // settings alone.
  auto msi = getAzureMonitorRoutes(china, std::make_shared<cred::AzureManagedIdentityCredentials>(), "{}");
  ASSERT_TRUE(msi.has_value());
  EXPECT_EQ(msi->at("Azure Monitor").URL, "https://management.chinacloudapi.cn/");
}

TEST(Routes, CustomClouds) {
  az::AzureSettings s;
  // Incomplete and malformed clouds are accepted at registration. Their gaps are reported only
  // when routes are built for that cloud, as the failures below show.
  ASSERT_TRUE(az::SetCustomClouds(s, R"([
    {"name":"Lab","properties":{"resourceManager":"https://arm.localhost:8443/","logAnalytics":"https://logs.localhost",
                                "portal":"https://portal.localhost"}},
    {"name":"LabPlane","properties":{"resourceManager":"https://arm.localhost/","logAnalytics":"https://logs.localhost/",
                                "portal":"https://portal.localhost","metricsDataPlane":"https://metrics.localhost:9443"}},
    {"name":"NoPortal","properties":{"resourceManager":"https://arm.localhost/","logAnalytics":"https://logs.localhost/"}},
    {"name":"NoLogs","properties":{"resourceManager":"https://arm.localhost/","portal":"https://portal.localhost"}},
    {"name":"Nothing"},
    {"name":"BadARM","properties":{"resourceManager":"arm.localhost","logAnalytics":"https://logs.localhost/",
                                "portal":"https://portal.localhost"}}])"));

  auto lab = getAzureMonitorRoutes(s, clientSecretOn("Lab"), "{}");
  ASSERT_TRUE(lab.has_value()) << lab.error().Message();
  EXPECT_EQ(lab->at("Azure Monitor").Scopes, std::vector<std::string>{"https://arm.localhost:8443/.default"});
  // The logs URL was registered without a trailing slash, and the scope still gets exactly one
  // before ".default".
  EXPECT_EQ(lab->at("Azure Log Analytics").Scopes, std::vector<std::string>{"https://logs.localhost/.default"});
  // No data plane of its own: the public cloud's.
  EXPECT_EQ(lab->at("Azure Monitor Batch Metrics").URL, "https://metrics.monitor.azure.com");

  auto plane = getAzureMonitorRoutes(s, clientSecretOn("LabPlane"), "{}");
  ASSERT_TRUE(plane.has_value());
  EXPECT_EQ(plane->at("Azure Monitor Batch Metrics").URL, "https://metrics.localhost:9443");
  // The port is part of the scope, so an endpoint on a custom port keeps it in its audience.
  EXPECT_EQ(plane->at("Azure Monitor Batch Metrics").Scopes,
            std::vector<std::string>{"https://metrics.localhost:9443/.default"});

  // "Nothing" lacks all three endpoints, and its message shows that Resource Manager is checked
  // first. "BadARM" has all three but fails later, when its URL without a scheme cannot be turned
  // into a scope. "Elsewhere" was never registered.
  const std::pair<std::string, std::string> failures[] = {
      {"NoPortal", "the Azure cloud 'NoPortal' doesn't have configuration for Azure Portal"},
      {"NoLogs", "the Azure cloud 'NoLogs' doesn't have configuration for Azure Log Analytics"},
      {"Nothing", "the Azure cloud 'Nothing' doesn't have configuration for Azure Resource Manager"},
      {"BadARM", "endpoint resource ID (audience) 'arm.localhost' invalid"},
      {"Elsewhere", "the Azure cloud 'Elsewhere' is not supported"},
  };
  for (const auto& [cloud, want] : failures) {
    auto r = getAzureMonitorRoutes(s, clientSecretOn(cloud), "{}");
    ASSERT_FALSE(r.has_value()) << cloud;
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(Routes, CustomizedRoutes) {
  const auto creds = clientSecretOn("AzureCustomizedCloud");
  // Member names match in any letter case, so "url" and "URL" both work. The timeout is a whole
  // number of nanoseconds: 5000000000 is 5 seconds.
  auto routes = getAzureMonitorRoutes(az::AzureSettings{}, creds, R"({"customizedRoutes":{
      "Azure Monitor":{"url":"https://arm.localhost/","scopes":["https://arm.localhost/.default"],
                       "headers":{"x-extra":"1"},"timeout":5000000000},
      "Azure Log Analytics":{"URL":"https://logs.localhost/"}}})");
  ASSERT_TRUE(routes.has_value()) << routes.error().Message();
  // Customized routes are taken as written: no standard headers are added, and a route without
  // scopes does not get one derived from its URL.
  const RouteMap want = {
      {"Azure Monitor", {"https://arm.localhost/", {"https://arm.localhost/.default"}, {{"x-extra", "1"}},
                         std::chrono::seconds(5)}},
      {"Azure Log Analytics", {"https://logs.localhost/", {}, {}, {}}},
  };
  EXPECT_EQ(*routes, want);

  // A null customizedRoutes counts as missing, while an array is a type error of its own. Errors
  // inside a route name both the route and the member, and 1.5 is refused because a fraction of a
  // nanosecond has no meaning.
  const std::pair<std::string, std::string> failures[] = {
      {"{}", "unable to instantiate routes, customizedRoutes must be set"},
      {R"({"customizedRoutes":null})", "unable to instantiate routes, customizedRoutes must be set"},
      {R"({"customizedRoutes":[]})", "error getting customized cloud settings: the routes should be an object"},
      {R"({"customizedRoutes":{"Azure Monitor":{"Scopes":"x"}}})",
       "error getting customized cloud settings: route \"Azure Monitor\": the route member \"Scopes\" should be a "
       "list of strings"},
      {R"({"customizedRoutes":{"Azure Monitor":{"Timeout":1.5}}})",
       "error getting customized cloud settings: route \"Azure Monitor\": the route member \"Timeout\" should be "
       "an integer number of nanoseconds"},
      {"[]", "error getting customized cloud settings: the settings should be a JSON object"},
  };
  for (const auto& [json, want] : failures) {
    auto r = getAzureMonitorRoutes(az::AzureSettings{}, creds, json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_EQ(r.error().Message(), want);
  }
  auto syntax = getAzureMonitorRoutes(az::AzureSettings{}, creds, "{");
  ASSERT_FALSE(syntax.has_value());
  // Only the start is compared, since the rest of the message depends on the JSON parser.
  EXPECT_TRUE(syntax.error().Message().starts_with("error getting customized cloud settings: invalid JSON"));
}

TEST(Routes, AudienceToScopes) {
  // The scope is appended to the cleaned path, ahead of any query or fragment: "/a/b/../c/"
  // becomes "/a/c", giving "/a/c/.default?q=1#f". Doubled slashes collapse too, so "//p" becomes
  // "/p".
  const std::pair<std::string, std::string> good[] = {
      {"https://management.azure.com/", "https://management.azure.com/.default"},
      {"https://api.loganalytics.io", "https://api.loganalytics.io/.default"},
      {"https://x.localhost/a/b/../c/?q=1#f", "https://x.localhost/a/c/.default?q=1#f"},
      {"http://127.0.0.1:8080//p", "http://127.0.0.1:8080/p/.default"},
  };
  for (const auto& [in, want] : good) {
    auto s = audienceToScopes(in);
    ASSERT_TRUE(s.has_value()) << in;
    EXPECT_EQ(*s, std::vector<std::string>{want});
  }
  // These lack a scheme or a host, except the last, whose port is not a number.
  for (std::string bad : {"", "management.azure.com", "/path", "https://", "https://host:x/"}) {
    auto s = audienceToScopes(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().Message(), "endpoint resource ID (audience) '" + bad + "' invalid");
  }
}

TEST(Routes, AllowedEndpoints) {
  // Each route yields two entries: the URL itself, path included, and a wildcard for sub-domains
  // that keeps the scheme and port but drops the path.
  const std::pair<std::string, std::vector<std::string>> good[] = {
      {"https://management.azure.com/", {"https://management.azure.com/", "https://*.management.azure.com"}},
      // Sub-domains on the route's own port, not the scheme's default one.
      {"http://arm.localhost:8080/x", {"http://arm.localhost:8080/x", "http://*.arm.localhost:8080"}},
      {"https://metrics.azure.localhost:8443", {"https://metrics.azure.localhost:8443", "https://*.metrics.azure.localhost:8443"}},
  };
  for (const auto& [in, want] : good) {
    auto p = azureAllowedEndpoints(in);
    ASSERT_TRUE(p.has_value()) << in;
    EXPECT_EQ(*p, want);
  }
  // The last URL has a scheme and a port but an empty host, which is still refused.
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid Azure route URL \"\""},
      {"/relative", "invalid Azure route URL \"/relative\""},
      {"arm.localhost", "invalid Azure route URL \"arm.localhost\""},
      {"https://:443/", "invalid Azure route URL \"https://:443/\""},
  };
  for (const auto& [in, want] : bad) {
    auto p = azureAllowedEndpoints(in);
    ASSERT_FALSE(p.has_value()) << in;
    EXPECT_EQ(p.error().Message(), want);
  }
}

TEST(Routes, AssertionServiceEnvironment) {
  // The stray spaces, tab and newline are deliberate: the values must arrive trimmed.
  const auto env = base::MapEnv({{"KV_PLUGIN_TOKENSVC_URL", "  http://127.0.0.1:9/assert \n"},
                                 {"KV_PLUGIN_TOKENSVC_MINT_TOKEN", "\tmint"},
                                 {"KV_PLUGIN_TOKENSVC_TOKEN_FILE", "/var/run/svc"},
                                 {"KV_PLUGIN_TOKENSVC_STACK_ID", "42"}});

  az::AzureSettings in_memory;
  // The workload settings are optional and have to be created before their members can be set
  // through the arrow operator.
  in_memory.WorkloadIdentitySettings.emplace();
  in_memory.WorkloadIdentitySettings->InMemory = true;
  in_memory.WorkloadIdentitySettings->AssertionURL = "http://127.0.0.1:7/host";
  // Fields that are still empty are filled from the environment, while a field that is already set
  // is left alone.
  applyAssertionService(in_memory, env);
  const auto& w = *in_memory.WorkloadIdentitySettings;
  EXPECT_EQ(w.AssertionURL, "http://127.0.0.1:7/host");  // the host's value is kept
  EXPECT_EQ(w.AssertionCallerToken, "mint");
  EXPECT_EQ(w.AssertionCallerTokenFile, "/var/run/svc");
  EXPECT_EQ(w.StackID, "42");

  az::AzureSettings from_file;
  from_file.WorkloadIdentitySettings.emplace();
  // InMemory was not switched on here, so the environment values are not applied.
  applyAssertionService(from_file, env);
  EXPECT_EQ(from_file.WorkloadIdentitySettings->AssertionURL, "");
  EXPECT_EQ(from_file.WorkloadIdentitySettings->AssertionCallerToken, "");

  az::AzureSettings none;
  applyAssertionService(none, env);
  // The function must not create workload identity settings where the host supplied none.
  EXPECT_FALSE(none.WorkloadIdentitySettings.has_value());
}

}  // namespace
}  // namespace kv::azmon
