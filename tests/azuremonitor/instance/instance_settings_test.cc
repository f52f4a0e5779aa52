/*
 * Tests how a datasource's JSON settings, its secrets and the host configuration are turned into
 * routes and ready HTTP clients. A factory made in SetUp is called with a host context and an
 * instance, and returns either an error or the routes, services and credentials. The tests cover
 * build errors with their source, time limits, and the headers and tokens that really arrive at a
 * fake Azure server. The server must be running before a host context is made, since its address
 * is part of the cloud configuration. One log sink is shared by the factories of a test and is
 * searched for the client secret at the end.
 */
#include "azuremonitor/instance_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "azure/tokens/token_cache.h"
#include "azure/tokens/user_context.h"
#include "azuremonitor/route_names.h"
#include "fakeazure/certs.h"
#include "fakeazure/entra.h"
#include "fakeazure/server.h"
#include "sdk/backend/build_info.h"
#include "sdk/backend/error_source.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/config/user_agent.h"
#include "sdk/httpclient/transport.h"
#include "sdk/tracing/propagation.h"
#include "sdk/tracing/tracer.h"
#include "tests/support/fake_azure_app.h"
#include "tests/support/log_capture.h"

namespace kv::azmon {
namespace {

using namespace std::chrono_literals;
namespace http = sdk::httpclient;

constexpr char kTenant[] = "tenant-az";
constexpr char kClient[] = "client-az";
constexpr char kSecret[] = "Instance-Secr3t-Value";
constexpr char kCloud[] = "FakeAzure";

// A lambda called in the initializer of a namespace-scope constant, so it runs before the tests
// start. The environment variable has to be set before a TLS client loads its certificates;
// SSL_CERT_FILE is where OpenSSL looks for the trusted CA file. The constant's value is not used
// afterwards.
const bool kTrustFakeCA = [] {
  setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
  // What the entry point embeds; the user agent of the clients names it.
  sdk::backend::SetBuildInfoJSON(KV_BUILD_INFO_JSON(1, "korvane-azure-monitor-datasource", "13.1.0"));
  return true;
}();

// The services requested by name. Batch metrics is not in this list, yet the tests expect a sixth
// service for it when the cloud has such a route.
const std::vector<std::string> kExecutors = {kAzureMonitor, kAzureLogAnalytics, kAzureResourceGraph, kAzureTraces,
                                             kSpanSeek};

// Each test gets its own server, log sink, token cache and factory, so tokens and log lines from
// one test cannot affect another.
class InstanceSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kv::test::StartFakeAzureWithApp(kTenant, kClient, kSecret);
    // A failed assertion in SetUp skips the test body, which would otherwise use a null server.
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    sink_ = std::make_shared<kv::test::LogCapture>();
    auto transport = http::Transport::New(http::PlainTransportOptions());
    ASSERT_TRUE(transport);
    InstanceSettingsOptions opts;
    // An empty map stands in for the process environment, so variables set on the machine cannot
    // change the outcome.
    opts.env = base::MapEnv({});
    // The port and the issued tokens belong to this test's server, so a cache shared between tests
    // could hand out tokens this server does not know.
    opts.auth.Tokens.cache = azure::tokens::NewConcurrentTokenCache();
    opts.auth.Tokens.entra.http = (*transport)->AsNext();
    factory_ = NewInstanceSettings(http::NewProvider(), kExecutors, sdk::log::Logger(sink_), opts);
  }

  // Runs after each test of the fixture, so the rule that the client secret is never logged holds
  // for failing builds and for real requests alike.
  void TearDown() override {
    for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }

  // The host configuration with the fake cloud, plus `extra`.
  Context HostContext(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> cfg = {{"KVAZPL_AZURE_CLOUDS_CONFIG", server_->CustomCloudsJSON(kCloud)}};
    // Entries in extra replace those of the same name. The "cloud without portal" case relies on
    // this to swap the fake cloud list for its own.
    for (auto& [k, v] : extra) cfg[k] = v;
    return sdk::config::WithKorvaneConfig(Context::Background(), sdk::config::KorvaneCfg(cfg));
  }

  // The client secret is supplied by default. Pass an empty map for an instance without secrets,
  // as the default credentials test does.
  static sdk::backend::DataSourceInstanceSettings Instance(std::string json,
                                                           std::map<std::string, std::string> secure = {
                                                               {"azureClientSecret", kSecret}}) {
    sdk::backend::DataSourceInstanceSettings s;
    s.ID = 42;
    s.UID = "az-uid";
    s.Name = "Azure Monitor DS";
    s.Type = "korvane-azure-monitor-datasource";
    s.JSONData = std::move(json);
    s.DecryptedSecureJSONData = std::move(secure);
    return s;
  }

  static std::string ClientSecretJSON(const std::string& cloud, const std::string& extra = "") {
    // The extra text lands after the credentials object, at the top level of the settings, and has
    // to bring its own leading comma. With ,"logsTimeout":0 the result ends in
    // "},"logsTimeout":0}".
    return R"({"azureCredentials":{"authType":"clientsecret","azureCloud":")" + cloud + R"(","tenantId":")" +
           kTenant + R"(","clientId":")" + kClient + R"("})" + extra + "}";
  }

  std::unique_ptr<fakeazure::Server> server_;
  std::shared_ptr<kv::test::LogCapture> sink_;
  InstanceSettingsFunc factory_;
};

TEST_F(InstanceSettingsTest, BuildErrorsAndTheirSources) {
  // This cloud has resource manager and log endpoints but no portal entry, which is what makes the
  // build fail.
  const std::string no_portal =
      R"([{"name":"NoPortal","aadAuthority":"https://login.example.localhost/","properties":{"resourceManager":"https://m.localhost/","logAnalytics":"https://l.localhost/"}}])";
  // Holds the inputs of one failing build. want is the start of the message, and downstream tells
  // whether the error is attributed to the datasource's side and not to the plugin.
  struct Case {
    std::string name;
    std::string json;
    std::map<std::string, std::string> secure;
    std::map<std::string, std::string> host;
    std::string want;
    bool downstream;
  };
  const std::map<std::string, std::string> with_secret = {{"azureClientSecret", kSecret}};
  // Two cases count as downstream: current user sign-in without its toggle, and an empty client
  // secret. Malformed settings, an unknown credential type, an incomplete cloud and bad route URLs
  // do not. An empty secret is treated like a missing one, hence "clientSecret not found".
  const std::vector<Case> cases = {
      {"settings not an object", "[1,2]", with_secret, {},
       "error reading settings: the settings should be a JSON object", false},
      {"time limit as text", R"({"logsTimeout":"12"})", with_secret, {}, "error reading settings: ", false},
      {"unknown credentials", R"({"azureCredentials":{"authType":"x"}})", with_secret, {},
       "error getting credentials: the authentication type 'x' not supported", false},
      {"cloud without portal", ClientSecretJSON("NoPortal"), with_secret, {{"KVAZPL_AZURE_CLOUDS_CONFIG", no_portal}},
       "the Azure cloud 'NoPortal' doesn't have configuration for Azure Portal", false},
      {"current user without the toggle", R"({"azureCredentials":{"authType":"currentuser"}})", with_secret, {},
       "current user authentication is not enabled for azure monitor", true},
      {"client secret missing", ClientSecretJSON(kCloud), {{"azureClientSecret", ""}}, {},
       "unable to initialize HTTP Client: clientSecret not found", true},
      {"HTTP options refused", ClientSecretJSON(kCloud, R"(,"httpHeaderName1":5)"), with_secret, {},
       R"(error getting HTTP options: invalid datasource settings: "httpHeaderName1" must be a string)", false},
      {"relative batch route", ClientSecretJSON("AzureCustomizedCloud", R"(,"customizedRoutes":{
          "Azure Monitor":{"URL":"https://management.azure.localhost/"},
          "Azure Monitor Batch Metrics":{"URL":"metrics/relative"}})"),
       with_secret, {},
       "invalid Azure Monitor Batch Metrics route URL \"metrics/relative\": must be an absolute URL like "
       "https://eastus.metrics.monitor.azure.com",
       false},
      {"route URL without host, with scopes", ClientSecretJSON("AzureCustomizedCloud", R"(,"customizedRoutes":{
          "Azure Monitor":{"URL":"no-scheme","Scopes":["api://x/.default"]}})"),
       with_secret, {}, R"(invalid Azure route URL "no-scheme")", false},
  };
  for (const auto& c : cases) {
    auto info = factory_(HostContext(c.host), Instance(c.json, c.secure));
    ASSERT_FALSE(info) << c.name;
    // A prefix is enough here, since the case with a time limit given as text leaves the rest of
    // the message open.
    EXPECT_TRUE(info.error().Message().starts_with(c.want)) << c.name << ": " << info.error().Message();
    EXPECT_EQ(sdk::backend::IsDownstreamError(info.error()), c.downstream) << c.name;
    // Most cases do pass the real secret in, so this shows that no build error repeats it.
    EXPECT_EQ(info.error().Message().find(kSecret), std::string::npos) << c.name;
  }
  // Checked after the loop, so it covers the whole table, including cases that fail late while the
  // HTTP client is being set up.
  EXPECT_TRUE(server_->Requests().empty()) << "building an instance sends nothing";
}

TEST_F(InstanceSettingsTest, AzureSettingsFailureIsLoggedAndReturned) {
  InstanceSettingsOptions opts;
  // This test needs its own factory because the environment is fixed through the options. "maybe"
  // is no boolean, and the problem surfaces when the factory is called, not when it is created.
  opts.env = base::MapEnv({{"KVAZPL_AZURE_AUTH_ENABLED", "maybe"}});
  auto factory = NewInstanceSettings(http::NewProvider(), kExecutors, sdk::log::Logger(sink_), opts);
  auto info = factory(Context::Background(), Instance("{}"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(),
            "invalid Azure configuration: environment variable 'KVAZPL_AZURE_AUTH_ENABLED' is invalid bool value "
            "'maybe'");
  auto lines = sink_->Lines();
  // The sink was created for this test, so exactly one line means the failure is logged once and
  // nothing else is written.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("@message":"failed to read Azure settings from Korvane")"), std::string::npos);
}

TEST_F(InstanceSettingsTest, RouteTimeLimitsReachTheClients) {
  auto info = factory_(HostContext(), Instance(ClientSecretJSON(kCloud, R"(,"metricsTimeout":12.5,"logsTimeout":0)")));
  ASSERT_TRUE(info) << info.error().Message();
  // The metrics limit of 12.5 seconds becomes 12500 ms and applies to both metrics services. The
  // logs limit covers log analytics, traces and span seek, and an explicit 0 is kept instead of
  // being replaced by a default. Resource Graph is not named in the settings and gets 30 seconds.
  const std::map<std::string, std::chrono::nanoseconds> want = {
      {kAzureMonitor, 12500ms}, {kAzureMonitorBatchMetrics, 12500ms}, {kAzureResourceGraph, 30s},
      {kAzureLogAnalytics, 0s}, {kAzureTraces, 0s},                   {kSpanSeek, 0s},
  };
  // Comparing sizes as well as names also catches an unexpected extra service.
  ASSERT_EQ(info->Services.size(), want.size());
  for (const auto& [name, limit] : want) {
    ASSERT_TRUE(info->Services.contains(name)) << name;
    EXPECT_EQ(info->Services.at(name).HTTPClient->options().Timeout, limit) << name;
  }
  // The portal has a route, which takes the metrics limit, but gets no client of its own.
  EXPECT_EQ(info->Routes.at(kAzurePortal).Timeout, 12500ms);
  EXPECT_FALSE(info->Services.contains(kAzurePortal));
  EXPECT_EQ(info->DatasourceID, 42);
}

TEST_F(InstanceSettingsTest, ServicesReachTheCloudWithTokenHeadersAndTraceContext) {
  auto info = factory_(HostContext(), Instance(ClientSecretJSON(kCloud)));
  ASSERT_TRUE(info) << info.error().Message();

  Context ctx = HostContext();
  // User agent, trace parent and user are attached to the context and not to the request; the
  // client has to pick them up from there when it sends.
  ctx = sdk::useragent::WithUserAgent(ctx, sdk::useragent::UserAgent("11.0.0", "linux", "amd64"));
  sdk::tracing::SpanContext parent;
  parent.trace_id = sdk::tracing::NewTraceID();
  parent.span_id = sdk::tracing::NewSpanID();
  parent.flags = sdk::tracing::kFlagSampled;
  ctx = sdk::tracing::ContextWithRemoteSpanContext(ctx, parent);
  azure::tokens::CurrentUserContext user;
  user.User = sdk::backend::User{.Login = "alice"};
  ctx = azure::tokens::WithCurrentUser(ctx, user);

  // Expected traits of one service: the start of the host it calls, the token scope, and whether
  // the extra cache header of the log services is sent.
  struct Want {
    std::string service, host_prefix, scope;
    bool logs_headers;
  };
  const std::string port = std::to_string(server_->Port());
  // A scope is the service's address plus "/.default", so a token issued for one service can be
  // told apart from a token for another.
  const std::string management = server_->ServiceURL("management") + "/.default";
  const std::string logs = server_->ServiceURL("loganalytics") + "/.default";
  const std::vector<Want> wants = {
      {kAzureMonitor, "management.", management, false},
      {kAzureResourceGraph, "management.", management, false},
      {kAzureLogAnalytics, "loganalytics.", logs, true},
      {kAzureTraces, "loganalytics.", logs, true},
      {kSpanSeek, "loganalytics.", logs, true},
      {kAzureMonitorBatchMetrics, "metrics.", server_->ServiceURL("metrics") + "/.default", false},
  };
  for (const auto& w : wants) {
    // The probe path is the same for all services, so earlier requests must be dropped for the
    // count of one to hold.
    server_->ClearRequests();
    const DatasourceService& svc = info->Services.at(w.service);
    http::Request req;
    // Adds a slash only if the service URL lacks one, so the path is "/probe" either way and
    // matches the lookup below.
    req.url = svc.URL + (svc.URL.ends_with("/") ? "" : "/") + "probe";
    auto resp = svc.HTTPClient->Do(ctx, req);
    ASSERT_TRUE(resp) << w.service << ": " << resp.error().Message();
    auto got = server_->RequestsTo("/probe");
    ASSERT_EQ(got.size(), 1u) << w.service;
    const auto& r = got[0];
    EXPECT_EQ(r.header.Get("Host"), w.host_prefix + "azure.localhost:" + port) << w.service;
    const std::string auth = r.header.Get("Authorization");
    ASSERT_TRUE(auth.starts_with("Bearer ")) << w.service;
    // "Bearer " is 7 characters long, so substr(7) is the bare token. Looking it up at the fake
    // token service shows which scope and client it was really issued for, which the header alone
    // cannot tell.
    auto issued = server_->entra().Lookup(auth.substr(7));
    ASSERT_TRUE(issued) << w.service;
    EXPECT_EQ(issued->scope, w.scope) << w.service;
    EXPECT_EQ(issued->client_id, kClient);
    EXPECT_EQ(r.header.Get("X-Ms-App"), "Korvane") << w.service;
    // Get returns an empty string for an absent header, so for the other services this expects
    // that no cache header was sent.
    EXPECT_EQ(r.header.Get("Cache-Control"), w.logs_headers ? "public, max-age=60" : "") << w.service;
    EXPECT_EQ(r.header.Get("User-Agent"), "Korvane/11.0.0 (linux; amd64) korvane-azure-monitor-datasource/13.1.0")
        << w.service;
    auto traceparent = sdk::tracing::ParseTraceParent(r.header.Get("Traceparent"));
    ASSERT_TRUE(traceparent) << w.service;
    // The trace id has to continue the caller's trace. The span id is not compared with the
    // parent's.
    EXPECT_EQ(traceparent->trace_id, parent.trace_id) << w.service;
    EXPECT_FALSE(r.header.Get("X-Ms-Ratelimit-Id").empty()) << w.service;
  }

  // The route's token never leaves the route's host: a request to another
  // service's host through the Azure Monitor client is refused unsent.
  server_->ClearRequests();
  http::Request elsewhere;
  elsewhere.url = server_->ServiceURL("loganalytics") + "/probe";
  auto refused = info->Services.at(kAzureMonitor).HTTPClient->Do(ctx, elsewhere);
  ASSERT_FALSE(refused);
  // The message names the address without the "/probe" path that was asked for.
  EXPECT_EQ(refused.error().Message(), "request to endpoint '" + server_->ServiceURL("loganalytics") +
                                           "' is not allowed by the datasource");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(InstanceSettingsTest, CustomizedRoutesWithoutScopesAreNotAuthenticated) {
  // The custom route has a URL and a header but no Scopes member, which is what switches
  // authentication off. The URL ends in a slash, so "probe" can be appended directly below.
  const std::string routes = R"(,"customizedRoutes":{"Azure Monitor":{"URL":")" + server_->ServiceURL("management") +
                             R"(/","Headers":{"x-custom-route":"yes"}}})";
  auto info = factory_(HostContext(), Instance(ClientSecretJSON("AzureCustomizedCloud", routes)));
  ASSERT_TRUE(info) << info.error().Message();
  // Only Azure Monitor is customized, and no batch metrics route is derived from it.
  EXPECT_FALSE(info->Services.contains(kAzureMonitorBatchMetrics));
  http::Request req;
  req.url = info->Services.at(kAzureMonitor).URL + "probe";
  ASSERT_TRUE(info->Services.at(kAzureMonitor).HTTPClient->Do(HostContext(), req));
  auto got = server_->RequestsTo("/probe");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].header.Has("Authorization"));
  // The header is written in lower case in the settings and found under its canonical spelling.
  EXPECT_EQ(got[0].header.Get("X-Custom-Route"), "yes");
  // Beyond the missing header, no token was even requested, although valid client secret
  // credentials were configured.
  EXPECT_EQ(server_->entra().IssuedCount("entra"), 0);
}

TEST_F(InstanceSettingsTest, DefaultCredentialsForEmptySettings) {
  // No credentials in the datasource: the host's default (managed identity)
  // is used, and its clients are still built.
  auto info = factory_(HostContext({{"KVAZPL_MANAGED_IDENTITY_ENABLED", "true"}, {"KVAZPL_AZURE_CLOUD", kCloud}}),
                       Instance("{}", {}));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Credentials->AzureAuthType(), "msi");
  EXPECT_EQ(info->Routes.at(kAzureMonitor).URL, server_->ServiceURL("management") + "/");
  // Five executors plus the batch metrics service: even empty settings give the full set of six.
  EXPECT_EQ(info->Services.size(), kExecutors.size() + 1);
}

}  // namespace
}  // namespace kv::azmon
