/*
 * Evaluates flags over plain HTTP against a small server on the loopback address, using the
 * process's default transport. The server picks its answer from the flag name in the path and the
 * tenant in the body, and records what it received. Each test starts its own server, builds a
 * client with a private registry and log sink, calls `isEnabled`, and then compares the recorded
 * requests, counters and log lines. A handler may be left waiting on purpose, so the server has to
 * be released before it can be stopped.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

#include "azuremonitor/featureflags/client.h"
#include "sdk/backend/call_context.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/httpclient/transport.h"

namespace kv::azmon::featureflags {
namespace {

// A flag service on 127.0.0.1 that answers by the tenant in the request.
class LoopbackFlagService {
 public:
  LoopbackFlagService() {
    // The pattern's group captures the flag name, read below as `matches[1]`. Handlers run on the
    // server's threads while the test reads the records, hence the lock.
    server_.Post(R"(/ofrep/v1/evaluate/flags/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
        content_types_.push_back(req.get_header_value("Content-Type"));
        bodies_.push_back(req.body);
      }
      const std::string flag = req.matches[1];
      if (flag == "slow") {
        std::unique_lock lock(mu_);
        // Waiting gives up `mu_`, so the accessors and `Release` can still take it. Because the
        // condition is checked first, a release that came earlier lets the handler straight
        // through.
        cv_.wait(lock, [&] { return released_; });
      }
      if (flag == "missing") {
        res.status = 404;
        res.set_content(R"({"key":"missing","errorCode":"FLAG_NOT_FOUND","errorDetails":"flag missing not found"})",
                        "application/json");
        return;
      }
      // The quotes are part of the match, so only a complete JSON string "stacks-on" turns the
      // flag on; any other tenant gets false.
      const bool on = req.body.find("\"stacks-on\"") != std::string::npos;
      res.set_content(std::string(R"({"key":")") + flag + R"(","value":)" + (on ? "true" : "false") +
                          R"(,"reason":"TARGETING_MATCH","variant":"v"})",
                      "application/json");
    });
    // One request per connection, so stopping never waits on an idle
    // keep-alive connection of the client's pool.
    server_.set_keep_alive_max_count(1);
    // Takes a free port, so tests can run side by side. Binding happens before the thread starts,
    // so `port_` is known when `URL()` is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket already listens; wait for the accept loop so that stopping
    // the server later cannot race its start.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackFlagService() {
    // Goes first: a handler still waiting on "slow" would otherwise keep the server from
    // finishing. After that, `stop` ends the listening loop and the thread can be joined.
    Release();
    server_.stop();
    thread_.join();
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Never reset, so later "slow" requests pass at once and a second call, such as the
    // destructor's, changes nothing. Setting it under the lock keeps a handler about to wait from
    // missing the wake-up.
    released_ = true;
    cv_.notify_all();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> content_types() {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> paths_, bodies_, content_types_;
};

// Has no lock; the tests read `lines` only after their `isEnabled` calls have returned.
struct Lines : sdk::log::Sink {
  void WriteLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Sets no time to live, so the client's own default decides how long an answer is reused.
Context Call(const std::string& url, const std::string& ns) {
  sdk::backend::PluginContext pc;
  pc.Namespace = ns;
  pc.KorvaneConfig = sdk::config::KorvaneCfg({{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", url},
                                              {"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "ofrep"}});
  return sdk::config::WithKorvaneConfig(sdk::backend::WithPluginContext(Context::Background(), pc), pc.KorvaneConfig);
}

TEST(FlagServiceOverLoopback, EvaluatesThroughTheRealTransport) {
  LoopbackFlagService service;
  sdk::metrics::Registry registry;
  auto lines = std::make_shared<Lines>();
  Client client({.transport = sdk::httpclient::DefaultTransport()->AsNext(),
                 .registry = &registry,
                 .logger = sdk::log::Logger(lines)});

  EXPECT_TRUE(client.isEnabled(Call(service.URL(), "stacks-on"), "datasources.azureMonitorBatchAPI", false));
  EXPECT_FALSE(client.isEnabled(Call(service.URL(), "stacks-off"), "datasources.azureMonitorBatchAPI", true));
  // Repeats the first call and is answered from the cache, which is why three paths are recorded
  // for four calls.
  EXPECT_TRUE(client.isEnabled(Call(service.URL(), "stacks-on"), "datasources.azureMonitorBatchAPI", false));
  // An unknown flag: the caller's default.
  EXPECT_TRUE(client.isEnabled(Call(service.URL(), "stacks-on"), "missing", true));

  EXPECT_EQ(service.paths(), (std::vector<std::string>{"/ofrep/v1/evaluate/flags/datasources.azureMonitorBatchAPI",
                                                       "/ofrep/v1/evaluate/flags/datasources.azureMonitorBatchAPI",
                                                       "/ofrep/v1/evaluate/flags/missing"}));
  // The calls run one after another, so index 0 is the "stacks-on" request.
  EXPECT_EQ(service.bodies()[0], R"({"context":{"namespace":"stacks-on","targetingKey":"stacks-on"}})");
  EXPECT_EQ(service.content_types()[0], "application/json");
  auto& outcomes = registry.Counters({.namespace_ = "korvane", .name = "azure_monitor_plugin_feature_flag_evaluations_total"},
                                     {"flag", "outcome"});
  // Two misses, one per tenant, and one hit for the repeated call.
  EXPECT_EQ(outcomes.WithLabelValues({"datasources.azureMonitorBatchAPI", "miss"}).Value(), 2);
  EXPECT_EQ(outcomes.WithLabelValues({"datasources.azureMonitorBatchAPI", "hit"}).Value(), 1);
  EXPECT_EQ(outcomes.WithLabelValues({"missing", "error"}).Value(), 1);
  ASSERT_EQ(lines->lines.size(), 1u);
  // The warning joins the error code and details from the body of the 404 answer. It is the only
  // line logged, so the successful evaluations wrote nothing.
  EXPECT_NE(lines->lines[0].find(R"("error":"FLAG_NOT_FOUND: flag missing not found")"), std::string::npos)
      << lines->lines[0];
}

TEST(FlagServiceOverLoopback, SlowServiceEndsInTheDefault) {
  LoopbackFlagService service;
  sdk::metrics::Registry registry;
  auto lines = std::make_shared<Lines>();
  Client client({.transport = sdk::httpclient::DefaultTransport()->AsNext(),
                 .registry = &registry,
                 .logger = sdk::log::Logger(lines),
                 .request_timeout = std::chrono::milliseconds(200)});
  // Once released, the service would answer false for this tenant, so true shows that the default
  // was used when the 200 milliseconds ran out.
  EXPECT_TRUE(client.isEnabled(Call(service.URL(), "stacks-off"), "slow", true));
  // The handler is still waiting although the client has given up; this lets it finish.
  service.Release();
  ASSERT_EQ(lines->lines.size(), 1u);
  // Stops before the transport's own error text, which isn't fixed here.
  EXPECT_NE(lines->lines[0].find(R"("error":"GENERAL: flag service request failed: )"), std::string::npos)
      << lines->lines[0];
  EXPECT_EQ(registry
                .Counters({.namespace_ = "korvane", .name = "azure_monitor_plugin_feature_flag_evaluations_total"},
                          {"flag", "outcome"})
                .WithLabelValues({"slow", "error"})
                .Value(),
            1);
}

}  // namespace
}  // namespace kv::azmon::featureflags
