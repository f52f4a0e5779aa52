/*
 * Runs the flag client against an in-process fake of the flag service and checks what a caller
 * gets back, what is sent and what is counted or logged. A test builds a call context holding the
 * host's configuration, passes it to `isEnabled`, and the client reaches `FakeService` through its
 * transport hook, so no socket is opened. Time comes from a counter that moves only when a test
 * advances it, which makes expiry exact to the nanosecond without sleeping. The fixture's registry
 * and log sink belong to one test, so counts start at zero; the last test uses the process-wide
 * registry instead.
 */
#include "azuremonitor/featureflags/client.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/backend/call_context.h"
#include "sdk/config/korvane_cfg.h"

namespace kv::azmon::featureflags {
namespace {

using sdk::httpclient::Request;
using sdk::httpclient::Response;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kURL[] = "http://127.0.0.1:7/flags";
constexpr char kFlag[] = "datasources.azureMonitorBatchAPI";

// A lock guards both methods because a client under test may log from several threads. `lines()`
// copies under that lock, so a test can keep and trim its snapshot while more lines arrive.
class CapturedLines : public sdk::log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Plays the flag service: records each request and answers with `answer`.
class FakeService {
 public:
  // The stock answer for tests that don't care about the value. Its value is true, so a call with
  // default false that returns true must have used the answer.
  std::function<Result<Response>(const Context&, const Request&)> answer = [](const Context&, const Request&) {
    return Result<Response>(Response{.status = 200, .body = R"({"key":"f","value":true,"reason":"STATIC"})"});
  };

  sdk::httpclient::Next AsNext() {
    // The lambda keeps a pointer to this object, so the service has to outlive the client. It
    // reads `answer` on each request, which lets a test swap the answer after the client is built.
    return [this](const Context& ctx, Request& req) {
      {
        // The lock is dropped before `answer` runs. An answer that blocks, as in the concurrency
        // test, would otherwise hold up `requests()` as well.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      return answer(ctx, req);
    };
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<Request> requests_;
};

// The `key` is `kFlag` whichever flag was asked for; tests using other flag names still get the
// value, so they don't depend on a matching key.
Result<Response> Answer(bool value, std::string reason = "TARGETING_MATCH") {
  nlohmann::json body = {{"key", kFlag}, {"value", value}, {"reason", reason}, {"variant", value ? "on" : "off"}};
  return Response{.status = 200, .body = body.dump()};
}

class FlagClientTest : public ::testing::Test {
 protected:
  FlagClientTest()
      : lines_(std::make_shared<CapturedLines>()),
        client_({.transport = service_.AsNext(),
                 .clock = [this] { return TimePoint(std::chrono::nanoseconds(now_ns_.load())); },
                 .registry = &registry_,
                 .logger = sdk::log::Logger(lines_, sdk::log::Level::kDebug)}) {}

  // May be called from inside `answer` to make a request take time on the client's clock.
  void Advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

  // An empty argument leaves its key out instead of setting it to an empty string, so
  // `Configured("")` and `Configured("0")` are different configurations.
  static std::map<std::string, std::string> Configured(std::string ttl = "", std::string context = "") {
    std::map<std::string, std::string> cfg = {{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", kURL},
                                              {"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "static"}};
    if (!ttl.empty()) cfg["KV_INSTANCE_OPENFEATURE_CACHE_TTL"] = ttl;
    if (!context.empty()) cfg["KV_INSTANCE_OPENFEATURE_CONTEXT"] = context;
    return cfg;
  }

  // The configuration goes into the context twice, inside the plugin context and on its own. The
  // namespace is the tenant, which ends up in the cache key and in the request body.
  static Context Call(std::map<std::string, std::string> cfg, std::string ns = "stacks-1") {
    sdk::backend::PluginContext pc;
    pc.Namespace = std::move(ns);
    pc.KorvaneConfig = sdk::config::KorvaneCfg(cfg);
    Context ctx = sdk::backend::WithPluginContext(Context::Background(), pc);
    return sdk::config::WithKorvaneConfig(ctx, pc.KorvaneConfig);
  }

  // Finds the client's counter through the registry, so the name and the label order must match
  // the client's own. An outcome that was never counted reads as 0.
  double Outcomes(std::string_view outcome, std::string flag = kFlag) {
    return registry_
        .Counters({.namespace_ = "korvane", .name = "azure_monitor_plugin_feature_flag_evaluations_total"},
                  {"flag", "outcome"})
        .WithLabelValues({flag, std::string(outcome)})
        .Value();
  }
  // Zero counts are left out, so comparing with `{{"miss", 1}}` also proves that no hit, error or
  // unconfigured call was counted.
  std::map<std::string, double> AllOutcomes(std::string flag = kFlag) {
    std::map<std::string, double> out;
    for (const char* o : {"hit", "miss", "error", "unconfigured"}) {
      if (double v = Outcomes(o, flag); v != 0) out[o] = v;
    }
    return out;
  }
  sdk::metrics::Histogram::Snapshot Durations(std::string flag = kFlag) {
    return registry_
        .Histograms({.namespace_ = "korvane", .name = "azure_monitor_plugin_feature_flag_request_duration_seconds"},
                    {"flag"})
        .WithLabelValues({flag})
        .Snap();
  }

  FakeService service_;
  // Starts at 1000 seconds, in nanoseconds. Atomic because evaluations on other threads may read
  // the clock.
  std::atomic<int64_t> now_ns_{1'000'000'000'000};
  sdk::metrics::Registry registry_;
  std::shared_ptr<CapturedLines> lines_;
  // Declared last so that it is built after, and destroyed before, the service, clock value and
  // registry that it points into.
  Client client_;
};

TEST_F(FlagClientTest, UnconfiguredHostGivesTheDefault) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> cfg;
    std::string logged;  // the configuration error in the debug line, or empty for no line
  };
  // Only a contradictory or malformed setting is logged: a URL without a type, or a time to live
  // such as "30s" where a bare number like "30" is accepted. A missing or empty URL and the
  // "features-service" type are quiet.
  const std::vector<Case> cases = {
      {"no keys", {}, ""},
      {"empty url", {{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", ""}, {"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "static"}}, ""},
      {"url without type",
       {{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", kURL}},
       "KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE is empty or not set although KV_INSTANCE_OPENFEATURE_PROVIDER_URL is set"},
      {"features service", {{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", kURL}, {"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "features-service"}}, ""},
      {"ttl with unit", Configured("30s"), "KV_INSTANCE_OPENFEATURE_CACHE_TTL"},
  };
  // Accumulates over the cases because they share one registry: 2 after the first case, 10 after
  // the fifth.
  double expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared too, so each case looks only at the lines added after this point.
    const size_t lines_before = lines_->lines().size();
    EXPECT_TRUE(client_.isEnabled(Call(c.cfg), kFlag, true));
    EXPECT_FALSE(client_.isEnabled(Call(c.cfg), kFlag, false));
    expected += 2;
    EXPECT_EQ(Outcomes("unconfigured"), expected);
    auto lines = lines_->lines();
    lines.erase(lines.begin(), lines.begin() + lines_before);
    if (c.logged.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      // One line per `isEnabled` call: the configuration error is reported again on the second
      // call.
      ASSERT_EQ(lines.size(), 2u);
      auto line = nlohmann::json::parse(lines[0]);
      EXPECT_EQ(line["@level"], "debug");
      EXPECT_EQ(line["@message"], "Invalid OpenFeature configuration from the host");
      EXPECT_THAT(line["error"].get<std::string>(), HasSubstr(c.logged));
    }
  }
  // Without a usable configuration the client never reaches the transport.
  EXPECT_THAT(service_.requests(), IsEmpty());
  EXPECT_EQ(Outcomes("miss") + Outcomes("hit") + Outcomes("error"), 0);
}

TEST_F(FlagClientTest, AnswerIsCachedForItsTimeToLive) {
  // Moving the clock inside the request separates its start from the moment the answer is stored.
  // Counted from the start, the entry would already have expired at the "30s minus 1ns" check
  // below, and a second request would go out.
  service_.answer = [this](const Context&, const Request&) {
    Advance(std::chrono::milliseconds(30));  // the request takes 30ms on the client's clock
    return Answer(false);
  };
  const auto cfg = Configured("30", R"({"region":"eu"})");

  EXPECT_FALSE(client_.isEnabled(Call(cfg), kFlag, true));
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The path is appended to the configured URL, whose own `/flags` part stays in front.
  EXPECT_EQ(requests[0].url, std::string(kURL) + "/ofrep/v1/evaluate/flags/datasources.azureMonitorBatchAPI");
  EXPECT_EQ(requests[0].header.Get("Content-Type"), "application/json");
  // The body is compared as text, so key order matters: alphabetical, with the configured `region`
  // merged between the two keys taken from the namespace.
  EXPECT_EQ(requests[0].body, R"({"context":{"namespace":"stacks-1","region":"eu","targetingKey":"stacks-1"}})");
  EXPECT_EQ(AllOutcomes(), (std::map<std::string, double>{{"miss", 1}}));
  auto d = Durations();
  EXPECT_EQ(d.count, 1u);
  EXPECT_DOUBLE_EQ(d.sum, 0.03);

  // Fresh until the time to live has fully passed (counted from when the answer was stored).
  Advance(std::chrono::seconds(30) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(client_.isEnabled(Call(cfg), kFlag, true));
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(AllOutcomes(), (std::map<std::string, double>{{"hit", 1}, {"miss", 1}}));

  Advance(std::chrono::nanoseconds(1));
  // The new answer is the opposite of the cached one and of the default below, so true can only
  // come from a second request.
  service_.answer = [](const Context&, const Request&) { return Answer(true); };
  EXPECT_TRUE(client_.isEnabled(Call(cfg), kFlag, false));
  EXPECT_EQ(service_.requests().size(), 2u);
  EXPECT_EQ(AllOutcomes(), (std::map<std::string, double>{{"hit", 1}, {"miss", 2}}));
  EXPECT_THAT(lines_->lines(), IsEmpty());
}

TEST_F(FlagClientTest, ZeroTimeToLiveMeansOneMinute) {
  service_.answer = [](const Context&, const Request&) { return Answer(true); };
  // The empty string leaves the setting out and "0" sets it explicitly; both must give 60 seconds.
  for (std::string ttl : {"", "0"}) {
    SCOPED_TRACE(ttl);
    // A flag name per round keeps the second round from finding the first round's entry, and keeps
    // their counts apart.
    const std::string flag = "flag-ttl-" + ttl;
    EXPECT_TRUE(client_.isEnabled(Call(Configured(ttl)), flag, false));
    Advance(std::chrono::seconds(59));
    EXPECT_TRUE(client_.isEnabled(Call(Configured(ttl)), flag, false));
    EXPECT_EQ(Outcomes("hit", flag), 1);
    // Brings the total to 60 seconds since the answer was stored, so the next call misses; at 59
    // it was still a hit.
    Advance(std::chrono::seconds(1));
    EXPECT_TRUE(client_.isEnabled(Call(Configured(ttl)), flag, false));
    EXPECT_EQ(Outcomes("miss", flag), 2);
  }
}

TEST_F(FlagClientTest, DisabledAnswerGivesTheCallersDefault) {
  // The answer carries false, yet the first call below returns its default of true: with reason
  // DISABLED the value is ignored. It still counts as a miss, not as an error.
  service_.answer = [](const Context&, const Request&) { return Answer(false, "DISABLED"); };
  EXPECT_TRUE(client_.isEnabled(Call(Configured("10")), kFlag, true));
  // Cached as "use the default", whatever the next caller's default is.
  EXPECT_FALSE(client_.isEnabled(Call(Configured("10")), kFlag, false));
  EXPECT_TRUE(client_.isEnabled(Call(Configured("10")), kFlag, true));
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(AllOutcomes(), (std::map<std::string, double>{{"hit", 2}, {"miss", 1}}));
}

// Timeline with a 10 second time to live: failure at 0s, then a hit; success at 10s; failure at
// 20s, then a hit at 29s; failure at 30s. That gives 3 errors, 2 hits and 1 miss from 4 requests.
TEST_F(FlagClientTest, FailureFallsBackToTheLastKnownValue) {
  bool up = false;
  service_.answer = [&](const Context&, const Request&) -> Result<Response> {
    if (!up) return Response{.status = 503};
    return Answer(false);
  };
  const auto cfg = Configured("10");

  // First evaluation fails: the default, remembered for a full time to live.
  EXPECT_TRUE(client_.isEnabled(Call(cfg), kFlag, true));
  // The opposite default comes back, so what was remembered is "no value known", not the first
  // caller's default.
  EXPECT_FALSE(client_.isEnabled(Call(cfg), kFlag, false));
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(AllOutcomes(), (std::map<std::string, double>{{"error", 1}, {"hit", 1}}));
  auto lines = lines_->lines();
  // The failed request logs once; the hit that follows adds nothing.
  ASSERT_EQ(lines.size(), 1u);
  auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["@level"], "warn");
  EXPECT_EQ(line["@message"], "Feature flag evaluation failed");
  EXPECT_EQ(line["flag"], kFlag);
  EXPECT_EQ(line["error"], "GENERAL: the flag service failed (status 503)");

  // The service recovers: its answer replaces the fallback.
  Advance(std::chrono::seconds(10));
  up = true;
  EXPECT_FALSE(client_.isEnabled(Call(cfg), kFlag, true));

  // It fails again after expiry: the last value known comes back, renewed
  // for another time to live, so the service is not asked again meanwhile.
  Advance(std::chrono::seconds(10));
  up = false;
  // The default is true, so false shows that the earlier answer is preferred over the default when
  // a refresh fails.
  EXPECT_FALSE(client_.isEnabled(Call(cfg), kFlag, true));
  Advance(std::chrono::seconds(9));
  EXPECT_FALSE(client_.isEnabled(Call(cfg), kFlag, true));
  EXPECT_EQ(service_.requests().size(), 3u);
  Advance(std::chrono::seconds(1));
  EXPECT_FALSE(client_.isEnabled(Call(cfg), kFlag, true));
  EXPECT_EQ(service_.requests().size(), 4u);
  EXPECT_EQ(AllOutcomes(), (std::map<std::string, double>{{"error", 3}, {"hit", 2}, {"miss", 1}}));
}

TEST_F(FlagClientTest, TenantsHaveTheirOwnEntries) {
  service_.answer = [](const Context&, const Request& req) {
    // The tenant is recognised from the body, and each call's default is the opposite of its
    // expected value, so a fallback or another tenant's entry would fail the test.
    return Answer(req.body.find("\"stacks-2\"") != std::string::npos);
  };
  const auto cfg = Configured("10");
  EXPECT_FALSE(client_.isEnabled(Call(cfg, "stacks-1"), kFlag, true));
  EXPECT_TRUE(client_.isEnabled(Call(cfg, "stacks-2"), kFlag, false));
  EXPECT_FALSE(client_.isEnabled(Call(cfg, "stacks-1"), kFlag, true));
  EXPECT_TRUE(client_.isEnabled(Call(cfg, "stacks-2"), kFlag, false));
  EXPECT_EQ(service_.requests().size(), 2u);
  EXPECT_EQ(AllOutcomes(), (std::map<std::string, double>{{"hit", 2}, {"miss", 2}}));

  // A new provider URL is a new entry too.
  auto other = cfg;
  other["KV_INSTANCE_OPENFEATURE_PROVIDER_URL"] = "http://127.0.0.1:8";
  // Same flag and tenant as before, but the URL is part of the cache key, so this is sent as a
  // third request.
  EXPECT_FALSE(client_.isEnabled(Call(other, "stacks-1"), kFlag, true));
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].url, "http://127.0.0.1:8/ofrep/v1/evaluate/flags/datasources.azureMonitorBatchAPI");
}

TEST_F(FlagClientTest, EvaluationContextAttributes) {
  struct Case {
    std::string name;
    std::string ns;
    std::string attributes;
    std::string body;
  };
  // Configured attributes override what the call supplies. The targeting key is the configured one
  // if present, otherwise the namespace after that override: "org-3" in the third case, "tk" in
  // the fourth. With no namespace at all, neither key is sent.
  const std::vector<Case> cases = {
      {"no namespace", "", "", R"({"context":{}})"},
      {"namespace from the call", "stacks-5", "", R"({"context":{"namespace":"stacks-5","targetingKey":"stacks-5"}})"},
      {"namespace from the attributes", "", R"({"namespace":"org-3","plan":"pro"})",
       R"({"context":{"namespace":"org-3","plan":"pro","targetingKey":"org-3"}})"},
      {"configured targeting key wins", "stacks-5", R"({"targetingKey":"tk","namespace":"other"})",
       R"({"context":{"namespace":"other","targetingKey":"tk"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache key is made of flag, URL and namespace, not attributes. Cases one and three share
    // an empty namespace, so with one flag name the third would be answered from the first's entry
    // and send nothing.
    const std::string flag = "attrs-" + c.name;
    client_.isEnabled(Call(Configured("", c.attributes), c.ns), flag, false);
    ASSERT_FALSE(service_.requests().empty());
    EXPECT_EQ(service_.requests().back().body, c.body);
  }
}

TEST_F(FlagClientTest, EvaluationOutlivesTheCallButNotItsTimeLimit) {
  std::optional<Context::Clock::time_point> deadline;
  Error err;
  service_.answer = [&](const Context& ctx, const Request&) {
    // Captures the context as the transport sees it, to compare with the one the caller passed.
    deadline = ctx.Deadline();
    err = ctx.Err();
    return Answer(true);
  };
  auto [ctx, cancel] = Call(Configured()).WithTimeout(std::chrono::milliseconds(1)).WithCancel();
  // Cancelled before the call, so the caller's context has certainly ended when the evaluation
  // starts.
  cancel();
  // Taken before the call, so a limit of 5 seconds counted from the request's start can't fall
  // below the bound checked later. This is the context's real clock, not the fixture's.
  const auto before = Context::Clock::now();
  EXPECT_TRUE(client_.isEnabled(ctx, kFlag, false));
  EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + std::chrono::seconds(5));
  EXPECT_EQ(AllOutcomes(), (std::map<std::string, double>{{"miss", 1}}));
}

TEST_F(FlagClientTest, ConcurrentFirstEvaluationsShareOneRequest) {
  constexpr int kCallers = 10;
  std::latch release(1);
  service_.answer = [&](const Context&, const Request&) {
    // Keeps the one evaluation running until all callers are in. If it ended early, late callers
    // would find the stored answer and count hits.
    release.wait();
    return Answer(false);
  };
  const auto cfg = Configured("10");
  std::atomic<int> answered_true{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      if (client_.isEnabled(Call(cfg), kFlag, true)) ++answered_true;
    });
  }
  // Every caller but the first has joined the running evaluation before it ends.
  ASSERT_TRUE(client_.AwaitJoined(CacheKey(kFlag, kURL, "stacks-1"), kCallers - 1, std::chrono::seconds(30)));
  release.count_down();
  for (auto& t : callers) t.join();
  // Every caller's default is true, so zero means that all ten received the service's false.
  EXPECT_EQ(answered_true.load(), 0);
  EXPECT_EQ(service_.requests().size(), 1u);
  // Callers that joined a running evaluation aren't counted: ten calls leave one miss and no hit.
  EXPECT_EQ(AllOutcomes(), (std::map<std::string, double>{{"miss", 1}}));

  // A caller that arrives once the answer is stored counts a hit.
  EXPECT_FALSE(client_.isEnabled(Call(cfg), kFlag, true));
  EXPECT_EQ(AllOutcomes(), (std::map<std::string, double>{{"hit", 1}, {"miss", 1}}));
}

TEST(FlagMetrics, RegisteredInTheProcessRegistry) {
  FakeService service;
  // No registry is given, so the client counts in the process-wide one. Other tests could share
  // it, hence a flag name used only here.
  Client client({.transport = service.AsNext()});
  // The background context holds no configuration, which produces the "unconfigured" count checked
  // below.
  client.isEnabled(Context::Background(), "metrics-test-flag", true);
  const std::map<std::string, std::string> cfg = {{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", kURL},
                                                  {"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "static"}};
  EXPECT_TRUE(client.isEnabled(sdk::config::WithKorvaneConfig(Context::Background(), sdk::config::KorvaneCfg(cfg)),
                               "metrics-test-flag", false));
  auto text = sdk::metrics::Registry::Default().Gather();
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("# HELP korvane_azure_monitor_plugin_feature_flag_evaluations_total Feature flag "
                               "evaluations by flag and outcome (hit, miss, error, unconfigured)\n"
                               "# TYPE korvane_azure_monitor_plugin_feature_flag_evaluations_total counter\n"));
  EXPECT_THAT(*text, HasSubstr("korvane_azure_monitor_plugin_feature_flag_evaluations_total{flag=\"metrics-test-flag\","
                               "outcome=\"unconfigured\"} 1\n"));
  EXPECT_THAT(*text, HasSubstr("# HELP korvane_azure_monitor_plugin_feature_flag_request_duration_seconds Duration of "
                               "OFREP feature flag requests in seconds\n"
                               "# TYPE korvane_azure_monitor_plugin_feature_flag_request_duration_seconds histogram\n"));
  EXPECT_THAT(*text, HasSubstr("korvane_azure_monitor_plugin_feature_flag_evaluations_total{flag=\"metrics-test-flag\","
                               "outcome=\"miss\"} 1\n"));
  // Matched only up to the labels, because the bucket's count depends on how long the request
  // really took.
  EXPECT_THAT(*text, HasSubstr("korvane_azure_monitor_plugin_feature_flag_request_duration_seconds_bucket{"
                               "flag=\"metrics-test-flag\",le=\"0.0005\"}"));
  auto& h = sdk::metrics::Registry::Default().Histograms(
      {.namespace_ = "korvane", .name = "azure_monitor_plugin_feature_flag_request_duration_seconds"}, {"flag"});
  // Fixes the bucket limits in seconds, from half a millisecond up to 5.
  EXPECT_EQ(h.WithLabelValues({"metrics-test-flag"}).bounds(),
            (std::vector<double>{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}));
}

}  // namespace
}  // namespace kv::azmon::featureflags
