// Every fault the fake Azure can play, against every service that the
// plugin calls Azure for, through the real executable: each faulted call
// ends in a clear error with the right source within the route's time
// limit, and the plugin keeps serving. Each service has a datasource of its
// own (its own Entra ID tenant too), so the services take their faults side
// by side. A service is one more row of `services()`; a fault is one more
// row of `faults()`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "checks.h"
#include "fakeazure/entra.h"
#include "fakeazure/log_analytics.h"
#include "fakeazure/logs_metadata.h"
#include "fakeazure/resource_graph.h"
#include "sdk/backend/records.h"
#include "tests/support/outbound_trap.h"
#include "tests/support/process_stats.h"

namespace {

using kv::fakeazure::Fault;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";
constexpr char kWorkspace[] =
    "/subscriptions/9f8e7d6c-5b4a-4321-9876-0123456789ab/resourceGroups/rg-logs/providers/"
    "Microsoft.OperationalInsights/workspaces/ws-prod";
constexpr char kComponent[] =
    "/subscriptions/9f8e7d6c-5b4a-4321-9876-0123456789ab/resourceGroups/rg-shop/providers/Microsoft.Insights/"
    "components/shop-web";
// Every route's time limit in these tests: sanitized code, the plugin's
// and the fake's, runs several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kRouteLimit = 3s;
#else
constexpr auto kRouteLimit = 1s;
#endif
// What a faulted call may take beyond the limit (the process, gRPC, load).
constexpr auto kMargin = 3s;
// How long a holding fault holds: well past the limit.
constexpr auto kHold = 8s;
constexpr int64_t kResponseLimit = 1 << 20;

// What the host got back from one call.
struct Outcome {
  bool answered = false;  // the call itself came back (errors inside)
  std::string error;      // empty: success
  std::string source;     // of a query error
  std::string transport_error;
};

class FaultMatrix;

// A service as the host reaches it.
struct Service {
  std::string name;
  std::string path;  // the Azure path its call sends to
  // Whether it reads the answer's body: a proxy relays an answer that is not
  // what a query expects unchanged, as a success.
  bool decodes = true;
  // Whether its errors carry an error source (query answers do; resource
  // and health answers have none).
  bool has_source = true;
  // Whether a failure that may pass (nothing received, 429, 5xx) is
  // answered another way: batch metrics go to the resource manager's
  // batch endpoint then.
  bool falls_back = false;
  // Tokens it asks for one after another (one per service it reaches):
  // each may take the whole time limit when Entra ID holds.
  int tokens = 1;
  std::function<Outcome(FaultMatrix&, const pluginv2::PluginContext&)> call;
  // Whether its Azure service lives on a fake of its own: faults are
  // scripted per path, and another service sends to the same path.
  bool own_server = false;
};

struct FaultRow {
  std::string name;
  Fault fault;
  std::string source;      // of the error of a query
  bool holds = false;      // ends only by the time limit
  bool bad_answer = false;  // the exchange works, the body is not what was asked for
  bool may_pass = true;     // nothing usable received, or 429 or 5xx
  // Azure names this wait: until it passes, the same call is answered from
  // the plugin's hold, and nothing reaches Azure.
  std::chrono::milliseconds throttles{0};
};

class FaultMatrix : public e2e::AzurePluginSession {
 protected:
  void SetUp() override {
    extra_env_ = trap_.ProxyEnvironment();
    AzurePluginSession::SetUp();
    if (HasFatalFailure()) return;
    logs_ = std::make_unique<kv::fakeazure::LogAnalytics>(*server_);
    metadata_ = std::make_unique<kv::fakeazure::LogsMetadata>(*server_);
    auto graph = kv::fakeazure::Server::Start();
    ASSERT_TRUE(graph) << graph.error().Message();
    graph_server_ = std::move(*graph);
    ASSERT_TRUE(logs_->SetAnswerFixture("Perf", "loganalytics/perf_by_computer.json"));
    ASSERT_TRUE(logs_->SetAnswerFixture("union isfuzzy=true", "appinsights/checkout_trace.json"));
    ASSERT_TRUE(logs_->SetAnswerFixture("AzureActivity", "loganalytics/perf_by_computer.json"));
    auto& cfg = *session_->plugin_context.mutable_korvaneconfig();
    cfg["KV_RESPONSE_LIMIT"] = std::to_string(kResponseLimit);
    cfg["KV_INSTANCE_FEATURE_TOGGLES_ENABLE"] = "azureMonitorPrometheusExemplars";
  }

  void TearDown() override {
    EXPECT_TRUE(trap_.Caught().empty()) << "the plugin reached for hosts that are not loopback:\n"
                                        << e2e::JoinLines(trap_.Caught());
    AzurePluginSession::TearDown();
  }

 public:
  // The plugin context of service number `n`: a datasource of its own whose
  // app lives in a tenant of its own, with every time limit at kRouteLimit.
  pluginv2::PluginContext ContextFor(size_t n, int64_t id_base = 10) {
    const std::string tenant = "7e4a0000-0000-4000-8000-00000000000" + std::to_string(n);
    server_->entra().AddApp({tenant, kClient, kSecret, "", {}});
    pluginv2::PluginContext pc = session_->plugin_context;
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(id_base + static_cast<int64_t>(n));
    ds->set_uid("fault-matrix-" + std::to_string(ds->id()));
    json data = json::parse(ds->jsondata());
    data["azureCredentials"]["tenantId"] = tenant;
    data["subscriptionId"] = kSub;
    const double limit = std::chrono::duration<double>(kRouteLimit).count();
    data["metricsTimeout"] = limit;
    data["logsTimeout"] = limit;
    data["resourceGraphTimeout"] = limit;
    if (services()[n].name == "batch metrics") data["batchAPIEnabled"] = true;
    ds->set_jsondata(data.dump());
    if (services()[n].own_server) {
      // The resource manager on the service's own fake; Entra ID stays.
      json cloud = json::parse(server_->CustomCloudsJSON("FakeAzure"));
      cloud[0]["properties"]["resourceManager"] = graph_server_->BaseURL() + "/";
      (*pc.mutable_korvaneconfig())["KVAZPL_AZURE_CLOUDS_CONFIG"] = cloud.dump();
    }
    return pc;
  }

  static std::string TenantOf(const pluginv2::PluginContext& pc) {
    return json::parse(pc.datasourceinstancesettings().jsondata())["azureCredentials"]["tenantId"];
  }

  Outcome Query(const pluginv2::PluginContext& pc, const std::string& type, const json& model) {
    pluginv2::QueryDataRequest req = MetricsQueryRequest("");
    *req.mutable_plugincontext() = pc;
    auto* q = req.mutable_queries(0);
    q->set_querytype(type);
    json doc = model;
    doc["refId"] = "A";
    doc["queryType"] = type;
    q->set_json(doc.dump());
    Outcome out;
    auto resp = session_->QueryData(std::move(req));
    if (!resp) {
      out.transport_error = resp.error().Message();
      return out;
    }
    out.answered = true;
    if (auto it = resp->responses().find("A"); it != resp->responses().end()) {
      out.error = it->second.error();
      out.source = it->second.errorsource();
    } else {
      out.error = "(no answer for the query)";
    }
    return out;
  }

  Outcome Resource(const pluginv2::PluginContext& pc, const std::string& target) {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = pc;
    req.set_method("GET");
    req.set_path(target.substr(0, target.find('?')));
    req.set_url("/api/datasources/uid/" + pc.datasourceinstancesettings().uid() + "/resources/" + target);
    Outcome out;
    auto resp = session_->CallResource(std::move(req));
    if (!resp) {
      out.transport_error = resp.error().Message();
      return out;
    }
    out.answered = true;
    if (resp->empty()) {
      out.error = "(empty resource answer)";
    } else if ((*resp)[0].code() != 200) {
      out.error = std::to_string((*resp)[0].code()) + " " + (*resp)[0].body();
    }
    return out;
  }

  Outcome Health(const pluginv2::PluginContext& pc) {
    auto stub = pluginv2::Diagnostics::NewStub(session_->channel());
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = pc;
    pluginv2::CheckHealthResponse resp;
    auto ctx = session_->NewCallContext();
    Outcome out;
    if (const grpc::Status st = stub->CheckHealth(ctx.get(), req, &resp); !st.ok()) {
      out.transport_error = st.error_message();
      return out;
    }
    out.answered = true;
    if (resp.status() != pluginv2::CheckHealthResponse::OK) out.error = resp.message() + " " + resp.jsondetails();
    return out;
  }

  static std::vector<Service> services() {
    const json metrics = json::parse(e2e::CPUMetricsQuery(kSub, e2e::DemoVMResources(kSub, {"vm-web-01"}),
                                                          {{"region", "westeurope"}, {"timeGrain", "PT5M"}}));
    return {
        {"metrics", e2e::SingleVMMetricsPath(kSub), true, true, false, 1,
         [=](FaultMatrix& m, const pluginv2::PluginContext& pc) {
           return m.Query(pc, "Azure Monitor", metrics);
         }},
        // The batch data plane's token, then the resource manager's (the
        // subscription's name, or the fallback).
        {"batch metrics", std::string("/subscriptions/") + kSub + "/metrics:getBatch", true, true, true, 2,
         [=](FaultMatrix& m, const pluginv2::PluginContext& pc) {
           return m.Query(pc, "Azure Monitor", metrics);
         }},
        {"logs", std::string("/v1") + kWorkspace + "/query", true, true, false, 1,
         [](FaultMatrix& m, const pluginv2::PluginContext& pc) {
           return m.Query(pc, "Azure Log Analytics",
                          {{"azureLogAnalytics",
                            {{"query", "Perf | take 5"}, {"resources", {kWorkspace}}, {"resultFormat", "table"}}}});
         }},
        {"traces", "/v1/apps/shop-web/query", true, true, false, 1,
         [](FaultMatrix& m, const pluginv2::PluginContext& pc) {
           return m.Query(pc, "Azure Traces",
                          {{"azureTraces",
                            {{"resources", {kComponent}}, {"traceTypes", {"requests"}}, {"resultFormat", "table"}}}});
         }},
        {"resource proxy", std::string("/subscriptions/") + kSub + "/locations", false, false, false, 1,
         [](FaultMatrix& m, const pluginv2::PluginContext& pc) {
           return m.Resource(pc, std::string("azuremonitor/subscriptions/") + kSub + "/locations?api-version=2022-12-01");
         }},
        {"logs schema", std::string("/v1") + kWorkspace + "/metadata", true, false, false, 1,
         [](FaultMatrix& m, const pluginv2::PluginContext& pc) {
           return m.Resource(pc, std::string("loganalytics/v1") + kWorkspace + "/metadata");
         }},
        {"health check", "/subscriptions", true, false, false, 3,
         [](FaultMatrix& m, const pluginv2::PluginContext& pc) { return m.Health(pc); }},
        {"resource graph", kv::fakeazure::kResourceGraphPath, true, true, false, 1,
         [](FaultMatrix& m, const pluginv2::PluginContext& pc) {
           return m.Query(pc, "Azure Resource Graph",
                          {{"subscriptions", {kSub}},
                           {"azureResourceGraph", {{"query", "Resources | take 5"}, {"resultFormat", "table"}}}});
         },
         true},
    };
  }

  static std::vector<FaultRow> faults() {
    auto html = [](int status) {
      return Fault{.status = status, .body = "<html><body><h1>" + std::to_string(status) + "</h1></body></html>",
                   .content_type = "text/html"};
    };
    return {
        {"partial body then a hang", {.kind = Fault::Kind::kStall, .hold = kHold}, "downstream", true},
        {"partial body then FIN", {.kind = Fault::Kind::kTruncated}, "downstream"},
        {"reset", {.kind = Fault::Kind::kReset}, "downstream"},
        {"accept then silence", {.kind = Fault::Kind::kSilence, .hold = kHold}, "downstream", true},
        {"one byte per second", {.kind = Fault::Kind::kDrip, .hold = kHold}, "downstream", true},
        {"429 with Retry-After",
         {.status = 429,
          .body = R"({"error":{"code":"TooManyRequests","message":"slow down"}})",
          .headers = {{"Retry-After", "1"}}},
         "downstream", false, false, true, 1s},
        {"500 HTML", html(500), "downstream"},
        {"502 HTML", html(502), "downstream"},
        {"503 HTML", html(503), "downstream"},
        {"504 HTML", html(504), "downstream"},
        // An answer Azure should not have sent is read by the plugin: its
        // decoding error is the plugin's.
        {"invalid JSON", {.kind = Fault::Kind::kBadJSON, .status = 200}, "plugin", false, true, false},
        // Wrong for every answer kind: a list where an object belongs and
        // the other way round.
        {"valid JSON of the wrong shape",
         {.status = 200, .body = R"({"value":{"timeseries":"none"},"values":"none","tables":7,"data":[]})"}, "plugin", false,
         true, false},
        // The host's response limit stops the reading: no network fault.
        {"over the response limit", {.kind = Fault::Kind::kOversized, .size = 2 * kResponseLimit}, "plugin", false,
         false, false},
    };
  }

  // Runs the call of `s` with `fault` at `path` and checks what the host
  // sees; `fails` tells whether the fault must fail the call.
  void Check(const Service& s, const pluginv2::PluginContext& pc, const FaultRow& f, const std::string& path,
             bool fails, const std::string& source, int limits = 1, kv::fakeazure::Server* at = nullptr) {
    SCOPED_TRACE(s.name + " / " + f.name + " at " + path);
    kv::fakeazure::Server& server = at ? *at : *server_;
    server.Script(path, f.fault);
    const auto started = std::chrono::steady_clock::now();
    const Outcome out = s.call(*this, pc);
    const auto answered = std::chrono::steady_clock::now();
    const auto took = answered - started;
    server.ClearScripts(path);
    ASSERT_TRUE(out.answered) << "the call failed as a whole: " << out.transport_error;
    if (fails) {
      EXPECT_NE(out.error, "") << "a faulted call answered as success";
      if (s.has_source) {
        EXPECT_EQ(out.source, source) << out.error;
      }
    } else {
      EXPECT_EQ(out.error, "") << "an answer relayed as it came failed";
    }
    EXPECT_LT(took, limits * kRouteLimit + kMargin) << out.error;
    if (f.holds) {
      EXPECT_GE(took, kRouteLimit - 100ms) << "ended before the limit: " << out.error;
    }
    if (f.throttles > 0ms) {
      const size_t sent = server.RequestsTo(path).size();
      const Outcome held = s.call(*this, pc);
      EXPECT_EQ(server.RequestsTo(path).size(), sent) << "a held request reached Azure";
      EXPECT_EQ(held.error, out.error) << "a held call answered otherwise than Azure's 429";
      EXPECT_EQ(held.source, out.source);
      std::this_thread::sleep_until(answered + f.throttles + 50ms);
    }
    // Still serving: the same call without the fault succeeds. The time
    // limit is short and the machine may be slow (sanitizers, tracing), so
    // a time-out of the call itself (or of the route's wait for Azure) gets
    // two more tries.
    Outcome after = s.call(*this, pc);
    auto timedOut = [](const Outcome& o) {
      return o.error.find("deadline exceeded") != std::string::npos ||
             o.error.find("timeout awaiting response headers") != std::string::npos;
    };
    for (int retry = 0; retry < 2 && timedOut(after); ++retry) {
      after = s.call(*this, pc);
    }
    EXPECT_TRUE(after.answered && after.error.empty())
        << "not serving after the fault: " << after.error << after.transport_error;
  }

  // Runs `each(service number)` for every service at once.
  static void ForEachServiceAtOnce(const std::function<void(size_t)>& each) {
    std::vector<std::thread> workers;
    for (size_t n = 0; n < services().size(); ++n) workers.emplace_back(each, n);
    for (auto& w : workers) w.join();
  }

  kv::test::OutboundTrap trap_;
  std::unique_ptr<kv::fakeazure::LogAnalytics> logs_;
  std::unique_ptr<kv::fakeazure::LogsMetadata> metadata_;
  std::unique_ptr<kv::fakeazure::Server> graph_server_;  // the resource graph row's Azure
};

TEST_F(FaultMatrix, AzureAnswerFaults) {
  const auto all = services();
  std::vector<pluginv2::PluginContext> contexts;
  for (size_t n = 0; n < all.size(); ++n) contexts.push_back(ContextFor(n));
  ForEachServiceAtOnce([&](size_t n) {
    const Service& s = all[n];
    const Outcome first = s.call(*this, contexts[n]);
    ASSERT_TRUE(first.answered && first.error.empty()) << s.name << " fails unfaulted: " << first.error
                                                       << first.transport_error;
    for (const auto& f : faults()) {
      const bool fails = s.decodes ? !(s.falls_back && f.may_pass) : !f.bad_answer;
      const size_t fallbacks = server_->RequestsTo("/batch").size();
      Check(s, contexts[n], f, s.path, fails, f.source, 1, s.own_server ? graph_server_.get() : nullptr);
      if (s.falls_back && f.may_pass) {
        EXPECT_GT(server_->RequestsTo("/batch").size(), fallbacks) << s.name << " / " << f.name << ": no fallback";
      }
    }
  });
}

TEST_F(FaultMatrix, EntraIDFaults) {
  // Tokens that are never fresh enough to keep: every call asks Entra ID.
  server_->entra().SetTokenLifetime(60s);
  const auto all = services();
  std::vector<pluginv2::PluginContext> contexts;
  for (size_t n = 0; n < all.size(); ++n) contexts.push_back(ContextFor(n));
  ForEachServiceAtOnce([&](size_t n) {
    const Service& s = all[n];
    // Entra ID's failures, whatever their kind, are downstream failures of
    // the call; the plugin never reads a token out of a bad answer.
    for (FaultRow f : faults()) {
      // Token requests are never held: the next call asks Entra ID again.
      f.throttles = 0ms;
      Check(s, contexts[n], f, kv::fakeazure::TenantTokenPath(TenantOf(contexts[n])), true, "downstream", s.tokens);
    }
  });
}

// Certificates that must be refused: every service in turn, and Entra ID,
// lives on a second fake Azure whose TLS certificate is spoilt.
TEST_F(FaultMatrix, TLSFaults) {
  const struct {
    const char* name;
    kv::fakeazure::CertFlaw flaw;
  } flaws[] = {{"untrusted certificate", kv::fakeazure::CertFlaw::kUntrusted},
               {"expired certificate", kv::fakeazure::CertFlaw::kExpired},
               {"host name mismatch", kv::fakeazure::CertFlaw::kWrongName}};
  const auto all = services();
  int64_t id_base = 100;
  for (const auto& flaw : flaws) {
    SCOPED_TRACE(flaw.name);
    kv::fakeazure::Server::Options o;
    o.cert_flaw = flaw.flaw;
    auto bad = kv::fakeazure::Server::Start(o);
    ASSERT_TRUE(bad) << bad.error().Message();
    for (bool entra : {false, true}) {
      SCOPED_TRACE(entra ? "Entra ID" : "Azure");
      // New datasources whose cloud puts one party on the spoilt server.
      json cloud = json::parse(server_->CustomCloudsJSON("FakeAzure"));
      if (entra) {
        cloud[0]["aadAuthority"] = (*bad)->BaseURL() + "/";
      } else {
        for (const char* p : {"resourceManager", "logAnalytics", "metricsDataPlane"}) {
          cloud[0]["properties"][p] = (*bad)->BaseURL();
        }
      }
      id_base += 10;
      ForEachServiceAtOnce([&](size_t n) {
        SCOPED_TRACE(all[n].name);
        pluginv2::PluginContext pc = ContextFor(n, id_base);
        (*pc.mutable_korvaneconfig())["KVAZPL_AZURE_CLOUDS_CONFIG"] = cloud.dump();
        const Outcome out = all[n].call(*this, pc);
        ASSERT_TRUE(out.answered) << out.transport_error;
        EXPECT_NE(out.error, "") << "a spoilt certificate was accepted";
        if (all[n].has_source) {
          EXPECT_EQ(out.source, "downstream") << out.error;
        }
      });
      EXPECT_TRUE((*bad)->Requests().empty()) << "a request got through the spoilt TLS";
    }
  }
}

// Many faulted calls leave no descriptors or threads behind (make soak:
// a thousand calls take a while).
TEST_F(FaultMatrix, NoGrowthAcrossFaultedCalls) {
  if (!std::getenv("KV_SOAK")) GTEST_SKIP() << "set KV_SOAK=1 (make soak) to run";
  const Service s = services()[0];
  const pluginv2::PluginContext pc = ContextFor(0);
  std::vector<FaultRow> quick;
  for (const auto& f : faults()) {
    if (!f.holds) quick.push_back(f);
  }
  auto faulted = [&](int i) {
    server_->Script(s.path, quick[i % quick.size()].fault);
    const Outcome out = s.call(*this, pc);
    server_->ClearScripts(s.path);
    return out;
  };
  // Warm up: connections, pools and caches as they are in steady use.
  for (int i = 0; i < 20; ++i) faulted(i);
  ASSERT_TRUE(s.call(*this, pc).error.empty());
  const int fds = kv::test::OpenFileDescriptors(process_->pid());
  const int threads = kv::test::ThreadCount(process_->pid());
  for (int i = 0; i < 1000; ++i) {
    const Outcome out = faulted(i);
    ASSERT_TRUE(out.answered) << out.transport_error;
    ASSERT_NE(out.error, "") << quick[i % quick.size()].name;
  }
  ASSERT_TRUE(s.call(*this, pc).error.empty());
  // A few descriptors may come and go with idle connections.
  EXPECT_LE(kv::test::OpenFileDescriptors(process_->pid()), fds + 4) << "descriptors grew from " << fds;
  EXPECT_LE(kv::test::ThreadCount(process_->pid()), threads + 2) << "threads grew from " << threads;
}

}  // namespace
