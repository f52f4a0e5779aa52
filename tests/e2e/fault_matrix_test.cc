// Every fault the fake Azure can play, against every service that the
// plugin calls Azure for, through the real executable: each faulted call
// ends in a clear per-query error with the right source within the route's
// time limit, the plugin keeps serving, and a long run of faulted calls
// leaves no descriptors or threads behind. A service is one more row of
// `services()`; a fault is one more row of `faults()`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "azure_plugin_session.h"
#include "fakeazure/entra.h"
#include "tests/support/process_stats.h"

namespace {

using kv::fakeazure::Fault;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kSub[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";
// The metrics routes' time limit in these tests.
constexpr auto kRouteLimit = 2s;
// What a faulted call may take beyond the limit (the process, gRPC, load).
constexpr auto kMargin = 3s;
// How long a holding fault holds: well past the limit.
constexpr auto kHold = 10s;
constexpr int64_t kResponseLimit = 1 << 20;

struct Outcome {
  bool answered = false;  // the call itself came back (per-query errors inside)
  std::string error;
  std::string source;
  std::string transport_error;
};

class FaultMatrix;

// A service as the host reaches it: one call, and the Azure path it sends to.
struct Service {
  std::string name;
  std::string path;
  std::function<Outcome(FaultMatrix&)> call;
};

struct FaultRow {
  std::string name;
  Fault fault;
  std::string error_part;  // in the per-query error
  std::string source;
  bool holds = false;      // ends only by the time limit
};

class FaultMatrix : public e2e::AzurePluginSession {
 protected:
  void SetUp() override {
    AzurePluginSession::SetUp();
    if (HasFatalFailure()) return;
    auto* ds = session_->plugin_context.mutable_datasourceinstancesettings();
    json data = json::parse(ds->jsondata());
    data["metricsTimeout"] = std::chrono::duration<double>(kRouteLimit).count();
    ds->set_jsondata(data.dump());
    (*session_->plugin_context.mutable_korvaneconfig())["KV_RESPONSE_LIMIT"] = std::to_string(kResponseLimit);
  }

 public:
  Outcome Metrics() {
    pluginv2::QueryDataRequest req = e2e::SingleVMMetricsRequest(kSub);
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
    }
    return out;
  }

  static std::vector<Service> services() {
    return {
        {"metrics", e2e::SingleVMMetricsPath(kSub),
         [](FaultMatrix& m) { return m.Metrics(); }},
    };
  }

  static std::vector<FaultRow> faults() {
    auto html = [](int status) {
      return Fault{.status = status, .body = "<html><body><h1>" + std::to_string(status) + "</h1></body></html>",
                   .content_type = "text/html"};
    };
    return {
        {"partial body then a hang", {.kind = Fault::Kind::kStall, .hold = kHold}, "", "downstream", true},
        {"partial body then FIN", {.kind = Fault::Kind::kTruncated}, "", "downstream"},
        {"reset", {.kind = Fault::Kind::kReset}, "", "downstream"},
        {"accept then silence", {.kind = Fault::Kind::kSilence, .hold = kHold}, "", "downstream", true},
        {"one byte per second", {.kind = Fault::Kind::kDrip, .hold = kHold}, "", "downstream", true},
        {"429 with Retry-After",
         {.status = 429,
          .body = R"({"error":{"code":"TooManyRequests","message":"slow down"}})",
          .headers = {{"Retry-After", "30"}}},
         "slow down", "downstream"},
        {"500 HTML", html(500), "500", "downstream"},
        {"502 HTML", html(502), "502", "downstream"},
        {"503 HTML", html(503), "503", "downstream"},
        {"504 HTML", html(504), "504", "downstream"},
        {"invalid JSON", {.kind = Fault::Kind::kBadJSON, .status = 200}, "failed to decode the metrics response",
         "plugin"},
        {"valid JSON of the wrong shape", {.status = 200, .body = R"({"value":{"timeseries":"none"}})"},
         "failed to decode the metrics response", "plugin"},
        {"over the response limit", {.kind = Fault::Kind::kOversized, .size = 2 * kResponseLimit}, "", "downstream"},
    };
  }

  // Runs one call with the fault in place and checks what the host sees.
  void Check(const Service& s, const FaultRow& f, const std::string& path) {
    SCOPED_TRACE(s.name + " / " + f.name);
    server_->ClearScripts();
    server_->Script(path, f.fault);
    const auto started = std::chrono::steady_clock::now();
    const Outcome out = s.call(*this);
    const auto took = std::chrono::steady_clock::now() - started;
    server_->ClearScripts();
    ASSERT_TRUE(out.answered) << "the call failed as a whole: " << out.transport_error;
    EXPECT_NE(out.error, "") << "a faulted call answered as success";
    EXPECT_THAT(out.error, ::testing::HasSubstr(f.error_part));
    EXPECT_EQ(out.source, f.source) << out.error;
    EXPECT_LT(took, kRouteLimit + kMargin) << out.error;
    if (f.holds) EXPECT_GE(took, kRouteLimit - 100ms) << "ended before the limit: " << out.error;
    // Still serving: the same call without the fault succeeds.
    const Outcome after = s.call(*this);
    EXPECT_TRUE(after.answered && after.error.empty()) << "not serving after the fault: " << after.error
                                                        << after.transport_error;
  }

  int OpenFDs() { return kv::test::OpenFileDescriptors(process_->pid()); }
  int Threads() { return kv::test::ThreadCount(process_->pid()); }
};

TEST_F(FaultMatrix, AzureAnswerFaults) {
  ASSERT_TRUE(Metrics().error.empty()) << "the unfaulted call fails";
  for (const auto& s : services()) {
    for (const auto& f : faults()) Check(s, f, s.path);
  }
}

TEST_F(FaultMatrix, EntraIDFaults) {
  // Tokens that are never fresh enough to keep: every call asks Entra ID.
  server_->entra().SetTokenLifetime(60s);
  for (const auto& s : services()) {
    for (auto f : faults()) {
      // A token answer is JSON of its own shape: the decoding rows read as
      // Entra ID failures, which are downstream.
      f.error_part = "";
      f.source = "downstream";
      Check(s, f, kv::fakeazure::TenantTokenPath(kTenant));
    }
  }
}

// The same faults with a certificate that must be refused: the services
// live on a second fake Azure whose TLS certificate is spoilt.
TEST_F(FaultMatrix, TLSFaults) {
  const struct {
    const char* name;
    kv::fakeazure::CertFlaw flaw;
  } flaws[] = {{"untrusted certificate", kv::fakeazure::CertFlaw::kUntrusted},
               {"expired certificate", kv::fakeazure::CertFlaw::kExpired},
               {"host name mismatch", kv::fakeazure::CertFlaw::kWrongName}};
  int64_t id = 100;
  for (const auto& flaw : flaws) {
    SCOPED_TRACE(flaw.name);
    kv::fakeazure::Server::Options o;
    o.cert_flaw = flaw.flaw;
    auto bad = kv::fakeazure::Server::Start(o);
    ASSERT_TRUE(bad) << bad.error().Message();
    for (bool entra : {false, true}) {
      SCOPED_TRACE(entra ? "Entra ID" : "resource manager");
      // A new datasource (new ID) whose cloud puts one party on the spoilt server.
      json cloud = json::parse(server_->CustomCloudsJSON("FakeAzure"));
      if (entra) {
        cloud[0]["aadAuthority"] = (*bad)->BaseURL() + "/";
      } else {
        cloud[0]["properties"]["resourceManager"] = (*bad)->BaseURL() + "/";
      }
      (*session_->plugin_context.mutable_korvaneconfig())["KVAZPL_AZURE_CLOUDS_CONFIG"] = cloud.dump();
      session_->plugin_context.mutable_datasourceinstancesettings()->set_id(++id);
      const Outcome out = Metrics();
      ASSERT_TRUE(out.answered) << out.transport_error;
      EXPECT_NE(out.error, "") << "a spoilt certificate was accepted";
      EXPECT_EQ(out.source, "downstream") << out.error;
      EXPECT_TRUE((*bad)->Requests().empty()) << "a request got through the spoilt TLS";
    }
  }
}

// Many faulted calls leave no descriptors or threads behind.
TEST_F(FaultMatrix, NoGrowthAcrossFaultedCalls) {
  const Service s = services()[0];
  std::vector<FaultRow> quick;
  for (const auto& f : faults()) {
    if (!f.holds) quick.push_back(f);
  }
  // Warm up: connections, pools and caches as they are in steady use.
  for (int i = 0; i < 20; ++i) {
    server_->Script(s.path, quick[i % quick.size()].fault);
    s.call(*this);
    server_->ClearScripts();
  }
  ASSERT_TRUE(s.call(*this).error.empty());
  const int fds = OpenFDs(), threads = Threads();
  for (int i = 0; i < 1000; ++i) {
    server_->ClearScripts();
    server_->Script(s.path, quick[i % quick.size()].fault);
    const Outcome out = s.call(*this);
    ASSERT_TRUE(out.answered) << out.transport_error;
    ASSERT_NE(out.error, "") << quick[i % quick.size()].name;
  }
  server_->ClearScripts();
  ASSERT_TRUE(s.call(*this).error.empty());
  // A few descriptors may come and go with idle connections.
  EXPECT_LE(OpenFDs(), fds + 4) << "descriptors grew from " << fds;
  EXPECT_LE(Threads(), threads + 2) << "threads grew from " << threads;
}

}  // namespace
