// The flag client against fakeazure's flag service, over HTTPS through the
// real transport.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "azuremonitor/featureflags/client.h"
#include "fakeazure/certs.h"
#include "fakeazure/ofrep.h"
#include "fakeazure/server.h"
#include "sdk/backend/call_context.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/httpclient/transport.h"
#include "tests/support/log_capture.h"

namespace kv::azmon::featureflags {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kFlag[] = "datasources.azureMonitorBatchAPI";

// The transport reads the extra trusted roots when it is made.
const bool kTrustFakeCA = [] {
  // Runs while globals are initialised, before any `SetUp` makes a transport; set later, the
  // fake's certificate would not be trusted. The final 1 replaces a value already in the
  // environment.
  setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
  return true;
}();

// Each test gets its own server, transport, registry and log capture, so counts, warnings and
// recorded evaluations start empty. No clock is injected: entries age in real time, and the 30
// second time to live set in `Call` has to outlast the test's repeated calls.
class FlagService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakeazure::Server::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // Built on the running server, which it holds on to, so it must be destroyed first; `TearDown`
    // keeps that order.
    flags_ = std::make_unique<fakeazure::Ofrep>(*server_);
    logs_ = std::make_shared<kv::test::LogCapture>();
    auto transport = sdk::httpclient::Transport::New(sdk::httpclient::PlainTransportOptions());
    ASSERT_TRUE(transport) << transport.error().Message();
    transport_ = *transport;
    client_ = NewClient(std::chrono::seconds(5));
  }
  // Clients made here share the transport, registry and log capture. A test can therefore replace
  // `client_` with one that has a shorter limit and still read its results through `Outcomes` and
  // `Warnings`.
  std::unique_ptr<Client> NewClient(std::chrono::nanoseconds request_timeout) {
    return std::make_unique<Client>(Client::Options{.transport = transport_->AsNext(),
                                                    .registry = &registry_,
                                                    .logger = sdk::log::Logger(logs_),
                                                    .request_timeout = request_timeout});
  }
  void TearDown() override {
    flags_.reset();  // releases held answers before the server stops
    server_.reset();
  }

  // Needs `flags_`, since the provider URL is known only once the server is up.
  Context Call(const std::string& ns) const {
    sdk::backend::PluginContext pc;
    pc.Namespace = ns;
    pc.KorvaneConfig = sdk::config::KorvaneCfg({{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", flags_->URL()},
                                                {"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "ofrep"},
                                                {"KV_INSTANCE_OPENFEATURE_CACHE_TTL", "30"}});
    return sdk::config::WithKorvaneConfig(sdk::backend::WithPluginContext(Context::Background(), pc),
                                          pc.KorvaneConfig);
  }

  std::map<std::string, double> Outcomes(const std::string& flag) {
    auto& counters = registry_.Counters(
        {.namespace_ = "korvane", .name = "azure_monitor_plugin_feature_flag_evaluations_total"}, {"flag", "outcome"});
    // Outcomes with a zero count are dropped, so an exact map comparison also rules out the
    // others.
    std::map<std::string, double> out;
    for (const char* o : {"hit", "miss", "error", "unconfigured"}) {
      if (double v = counters.WithLabelValues({flag, o}).Value(); v != 0) out[o] = v;
    }
    return out;
  }

  // The "error" of every warning line.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& line : logs_->Lines()) {
      auto doc = nlohmann::json::parse(line);
      // A warning without an "error" field is kept as an empty string, so it still shows up in the
      // number of warnings.
      if (doc["@level"] == "warn") out.push_back(doc.value("error", ""));
    }
    return out;
  }

  std::unique_ptr<fakeazure::Server> server_;
  std::unique_ptr<fakeazure::Ofrep> flags_;
  std::shared_ptr<kv::test::LogCapture> logs_;
  std::shared_ptr<sdk::httpclient::Transport> transport_;
  sdk::metrics::Registry registry_;
  std::unique_ptr<Client> client_;
};

TEST_F(FlagService, TenantsAnswersAndDefaults) {
  // The flag is false except for the targeting key "stacks-on", so the two tenants must get
  // different answers.
  flags_->SetFlag(kFlag, {.value = false, .by_targeting_key = {{"stacks-on", true}}});
  // The value is true, but the disabled state has to win: the call with default false below still
  // returns false.
  flags_->SetFlag("switched-off", {.value = true, .disabled = true});

  EXPECT_TRUE(client_->isEnabled(Call("stacks-on"), kFlag, false));
  EXPECT_FALSE(client_->isEnabled(Call("stacks-off"), kFlag, true));
  EXPECT_TRUE(client_->isEnabled(Call("stacks-on"), kFlag, false));  // cached
  // A disabled flag and an unknown flag leave the caller's default.
  EXPECT_TRUE(client_->isEnabled(Call("stacks-on"), "switched-off", true));
  EXPECT_FALSE(client_->isEnabled(Call("stacks-on"), "switched-off", false));  // cached as "use the default"
  EXPECT_TRUE(client_->isEnabled(Call("stacks-on"), "missing", true));

  const auto evaluations = flags_->Evaluations();
  // Six calls, four evaluations: the repeats for "stacks-on" and for "switched-off" come from the
  // cache. In order they are stacks-on, stacks-off, switched-off and missing.
  ASSERT_EQ(evaluations.size(), 4u);
  EXPECT_EQ(evaluations[0].flag, kFlag);
  EXPECT_EQ(evaluations[0].context, nlohmann::json({{"namespace", "stacks-on"}, {"targetingKey", "stacks-on"}}));
  EXPECT_EQ(evaluations[0].content_type, "application/json");
  EXPECT_EQ(evaluations[1].targeting_key, "stacks-off");
  EXPECT_EQ(evaluations[3].flag, "missing");
  EXPECT_EQ(server_->Requests().front().path, "/ofrep/v1/evaluate/flags/datasources.azureMonitorBatchAPI");

  EXPECT_EQ(Outcomes(kFlag), (std::map<std::string, double>{{"hit", 1}, {"miss", 2}}));
  // A disabled flag is a valid answer and counts as a miss, whereas the unknown flag counts as an
  // error and is the only one to log a warning.
  EXPECT_EQ(Outcomes("switched-off"), (std::map<std::string, double>{{"hit", 1}, {"miss", 1}}));
  EXPECT_EQ(Outcomes("missing"), (std::map<std::string, double>{{"error", 1}}));
  EXPECT_THAT(Warnings(), ElementsAre("FLAG_NOT_FOUND: flag missing was not found"));
}

TEST_F(FlagService, FailedAnswersGiveTheDefault) {
  struct Case {
    std::string name;
    fakeazure::OfrepFailure failure;
    std::string warning;
  };
  // A 400 passes on the service's own error code and details. The others are reported as GENERAL,
  // with the status, or for 429 with the retry delay the service sent.
  const std::vector<Case> cases = {
      {"400", {.status = 400, .error_code = "TARGETING_KEY_MISSING", .error_details = "need a key"},
       "TARGETING_KEY_MISSING: need a key"},
      {"401", {.status = 401}, "GENERAL: the flag service refused the request (status 401)"},
      {"403", {.status = 403}, "GENERAL: the flag service refused the request (status 403)"},
      {"429", {.status = 429, .retry_after = "120"}, "GENERAL: rate limited by the flag service, retry after 120"},
      {"500", {.status = 500}, "GENERAL: the flag service failed (status 500)"},
      {"503", {.status = 503}, "GENERAL: the flag service failed (status 503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One flag per case, so an earlier failure that was remembered can't answer for the next case.
    const std::string flag = "flag-" + c.name;
    // The stored value is true, so the false returned below can only be the caller's default.
    flags_->SetFlag(flag, {.value = true});
    flags_->Fail(flag, c.failure);
    EXPECT_FALSE(client_->isEnabled(Call("stacks-1"), flag, false));
    EXPECT_EQ(Outcomes(flag), (std::map<std::string, double>{{"error", 1}}));
    ASSERT_FALSE(Warnings().empty());
    EXPECT_EQ(Warnings().back(), c.warning);
  }
  // One warning per case overall, so no failure was logged twice.
  EXPECT_EQ(Warnings().size(), cases.size());
}

TEST_F(FlagService, SlowServiceEndsInTheDefault) {
  // A limit of 200 milliseconds keeps the test short; the held answer is certain to outlast it.
  client_ = NewClient(std::chrono::milliseconds(200));
  flags_->SetFlag("slow", {.value = true});
  flags_->Hold("slow");
  EXPECT_FALSE(client_->isEnabled(Call("stacks-1"), "slow", false));
  // Released only after the call has returned, so the client must have given up by itself.
  flags_->Release("slow");
  EXPECT_EQ(Outcomes("slow"), (std::map<std::string, double>{{"error", 1}}));
  ASSERT_EQ(Warnings().size(), 1u);
  // Only the start is compared, since the rest is the transport's own error text.
  EXPECT_THAT(Warnings()[0], HasSubstr("GENERAL: flag service request failed: "));
}

TEST_F(FlagService, TenConcurrentFirstEvaluationsSendOneRequest) {
  constexpr int kCallers = 10;
  flags_->SetFlag(kFlag, {.value = false});
  flags_->Hold(kFlag);
  std::atomic<int> answered_true{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      if (client_->isEnabled(Call("stacks-1"), kFlag, true)) ++answered_true;
    });
  }
  // Two waits before the release: the first proves that the request reached the service, the
  // second that the other nine callers are attached to it. Releasing earlier would let late
  // callers count hits.
  ASSERT_TRUE(flags_->WaitForEvaluations(1, std::chrono::seconds(10)));
  ASSERT_TRUE(client_->AwaitJoined(CacheKey(kFlag, flags_->URL(), "stacks-1"), kCallers - 1, std::chrono::seconds(10)));
  flags_->Release(kFlag);
  for (auto& t : callers) t.join();

  // All callers pass true as default, so zero means that each one got the service's false.
  EXPECT_EQ(answered_true.load(), 0);
  EXPECT_EQ(flags_->Evaluations().size(), 1u);
  // Only the caller that started the evaluation is counted; the nine that joined it leave no trace
  // here.
  EXPECT_EQ(Outcomes(kFlag), (std::map<std::string, double>{{"miss", 1}}));
  // Callers after the answer is stored count hits and send nothing.
  EXPECT_FALSE(client_->isEnabled(Call("stacks-1"), kFlag, true));
  EXPECT_EQ(Outcomes(kFlag), (std::map<std::string, double>{{"hit", 1}, {"miss", 1}}));
  EXPECT_EQ(flags_->Evaluations().size(), 1u);
}

}  // namespace
}  // namespace kv::azmon::featureflags
