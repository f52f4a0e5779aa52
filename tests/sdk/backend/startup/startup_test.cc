/*
 * Checks what a plugin process settles at start-up: which command-line options end it at once and
 * with what status, and which profiling and tracing settings it takes from its environment. It
 * also starts the profiling listener on the loopback address and reads its endpoints. The settings
 * readers get a MapEnv built in the test and a logger over a LogCapture, so both the chosen values
 * and the logged warnings can be compared. Build information set by SetBuildInfoJSON stays in
 * force for later calls, so each test that depends on it sets it first and clears it on the way.
 */
#include <httplib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "sdk/backend/build_info.h"
#include "sdk/backend/command_line.h"
#include "sdk/backend/profiling.h"
#include "sdk/backend/tracing_setup.h"
#include "tests/support/log_capture.h"

namespace kv::sdk::backend {
namespace {

constexpr const char* kPluginID = "korvane-azure-monitor-datasource";

// Runs the two steps in order: ParseCommandLine may already settle the exit status, and only if it
// doesn't is RunBuildInfoMode asked. The build information has to be set beforehand, because the
// version and buildinfo rows print values from it.
TEST(CommandLine, OptionsExitStatusesAndOutput) {
  SetBuildInfoJSON(KV_BUILD_INFO_JSON(1700000000123, "korvane-azure-monitor-datasource", "13.1.0"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_prefix;
  };
  // The rows take the usage text from the function itself, so a change of wording breaks only the
  // one literal comparison after the loop.
  const std::string usage = UsageText("plugin");
  const Case cases[] = {
      {"version", {"-version"}, 0, "13.1.0\n", ""},
      {"version wins over buildinfo", {"-buildinfo", "--version"}, 0, "13.1.0\n", ""},
      {"buildinfo", {"-buildinfo=true"}, 0,
       R"({"time":1700000000123,"pluginID":"korvane-azure-monitor-datasource","version":"13.1.0"})"
       "\n",
       ""},
      {"unknown option", {"-verbose"}, 2, "", "flag provided but not defined: -verbose\n" + usage},
      {"bad boolean", {"-version=yes"}, 2, "", "invalid boolean value \"yes\" for -version: parse error\n" + usage},
      {"help", {"-h"}, 0, "", usage},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    auto parsed = ParseCommandLine(c.args, "plugin", err);
    // No row expects -1, so a row for which neither step gives a status fails instead of passing
    // by accident.
    int status = -1;
    // Tests whether a status is present, not its value: -h yields 0, which still means exit, while
    // -version leaves it unset and goes on to the next step.
    if (parsed.exit_status) {
      status = *parsed.exit_status;
    } else if (auto s = RunBuildInfoMode(parsed.options, out, err)) {
      status = *s;
    }
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    // Despite the field's name the whole error output is compared, so any extra text after the
    // expected part fails too.
    EXPECT_EQ(err.str(), c.err_prefix) << c.name;
  }
  EXPECT_EQ(usage,
            "Usage of plugin:\n  -buildinfo\n    \tprint build info and exit\n  -standalone\n    \tshould this run "
            "standalone\n  -version\n    \tprint version and exit\n");

  // Options end at the first other argument; standalone alone runs no mode.
  std::ostringstream out, err;
  auto parsed = ParseCommandLine({"-standalone", "rest", "-version"}, "plugin", err);
  ASSERT_FALSE(parsed.exit_status);
  EXPECT_TRUE(parsed.options.standalone);
  EXPECT_FALSE(parsed.options.version);
  EXPECT_EQ(parsed.options.rest, (std::vector<std::string>{"rest", "-version"}));
  // No status from here means that no print-and-exit mode was asked for and start-up goes on.
  EXPECT_FALSE(RunBuildInfoMode(parsed.options, out, err));

  // From here on there is no build information, so asking for the version prints an error and
  // gives status 1.
  SetBuildInfoJSON("");
  auto missing = RunBuildInfoMode(CommandLine{.version = true}, out, err);
  EXPECT_EQ(missing, 1);
  // The same err stream served the two calls before, so this exact match also shows that they
  // wrote nothing to it.
  EXPECT_EQ(err.str(), "get build info: build info was not set when this was compiled\n");
}

TEST(Profiling, SwitchPortAndRatesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool enabled;
    std::string port;
    int block;
    std::vector<std::string> warnings;
  };
  const std::string deprecated_switch =
      "Use of KV_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the future. Please use "
      "KV_PLUGIN_PROFILING_ENABLED instead.";
  const std::string deprecated_port =
      "Use of KV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported in the future. "
      "Please use KV_PLUGIN_PROFILING_PORT instead.";
  // In the third row the old switch equals kPluginID, which enables profiling without the new
  // switch, and the old port 7071 beats 7072; each old variable adds a warning, switch first. In
  // the last row the old switch names another plugin, so profiling stays off although the new
  // switch says true, and nothing is warned about.
  const Case cases[] = {
      {"off by default", {}, false, "6060", 0, {}},
      {"enabled", {{"KV_PLUGIN_PROFILING_ENABLED", "true"}, {"KV_PLUGIN_PROFILING_PORT", "7070"},
                   {"KV_PLUGIN_PROFILING_BLOCK_RATE", "5"}}, true, "7070", 5, {}},
      {"old switch naming this plugin", {{"KV_PLUGINS_PROFILER", kPluginID}, {"KV_PLUGINS_PROFILER_PORT", "7071"},
                                          {"KV_PLUGIN_PROFILING_PORT", "7072"}}, true, "7071", 0,
       {deprecated_switch, deprecated_port}},
      {"old switch naming another plugin wins", {{"KV_PLUGINS_PROFILER", "other-plugin"},
                                                 {"KV_PLUGIN_PROFILING_ENABLED", "true"}}, false, "6060", 0, {}},
  };
  for (const Case& c : cases) {
    // A fresh sink for each row keeps one row's warnings out of the next.
    auto sink = std::make_shared<test::LogCapture>();
    auto s = ProfilingSettingsFromEnv(base::MapEnv(c.env), kPluginID, log::Logger(sink));
    EXPECT_EQ(s.enabled, c.enabled) << c.name;
    EXPECT_EQ(s.port, c.port) << c.name;
    EXPECT_EQ(s.block_rate, c.block) << c.name;
    std::vector<std::string> warnings;
    // Only warn lines are collected, in the order logged, so the comparison covers their order and
    // number but ignores other levels.
    for (const auto& line : sink->Lines()) {
      auto l = nlohmann::json::parse(line);
      if (l["@level"] == "warn") warnings.push_back(l["@message"]);
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }

  auto sink = std::make_shared<test::LogCapture>();
  // "often" is no integer: the rate ends up 0, and a single log entry names the variable.
  auto s = ProfilingSettingsFromEnv(base::MapEnv({{"KV_PLUGIN_PROFILING_MUTEX_RATE", "often"}}), kPluginID,
                                    log::Logger(sink));
  EXPECT_EQ(s.mutex_rate, 0);
  auto failed = sink->Messages("Failed to parse environment variable as integer");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["envVar"], "KV_PLUGIN_PROFILING_MUTEX_RATE");
}

TEST(Profiling, ListenerServesTheEndpoints) {
  auto sink = std::make_shared<test::LogCapture>();
  ProfilingServer server;
  // Port 0 lets the system pick a free one, so parallel runs don't collide; WaitForPort then tells
  // which it was, and the client can't be built before that.
  server.Start("127.0.0.1", "0", log::Logger(sink));
  const int port = server.WaitForPort();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("cmdline"), std::string::npos);
  auto cmdline = client.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // The endpoint reports this process's own command line, so the check depends on the name of the
  // test binary.
  EXPECT_NE(cmdline->body.find("test_sdk_backend_startup"), std::string::npos);
  auto heap = client.Get("/debug/pprof/delta_heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 200);
  EXPECT_NE(heap->body.find("<malloc"), std::string::npos);
  server.Stop();

  // A port that cannot be used is logged and nothing else happens.
  ProfilingServer bad;
  bad.Start("127.0.0.1", "not-a-port", log::Logger(sink));
  // A failed start is reported as port 0, which is why the other tests require a port above 0.
  EXPECT_EQ(bad.WaitForPort(), 0);
  bad.Stop();
  // The sink is shared with the first server, so a count of one also shows that the first logged
  // no such error.
  EXPECT_EQ(sink->Messages("Error Running profiler").size(), 1u);
}

TEST(TracingSetup, SettingsFromTheEnvironment) {
  SetBuildInfoJSON(KV_BUILD_INFO_JSON(1, "korvane-azure-monitor-datasource", "13.1.0"));
  auto sink = std::make_shared<test::LogCapture>();
  log::Logger logger(sink);

  // No export address is given, so the unusable sampler parameter "x" goes unreported; the next
  // step sets an address, and there "half" is.
  auto none = TracingOptsFromEnv(base::MapEnv({{"KV_INSTANCE_OTLP_SAMPLER_PARAM", "x"}}), kPluginID, {}, logger);
  EXPECT_TRUE(none.address.empty());
  EXPECT_EQ(none.propagation, "w3c");
  EXPECT_TRUE(sink->Lines().empty());  // nothing to warn about without export

  auto opts = TracingOptsFromEnv(base::MapEnv({{"KV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
                                               {"KV_INSTANCE_OTLP_PROPAGATION", "w3c,jaeger"},
                                               {"KV_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
                                               {"KV_INSTANCE_OTLP_SAMPLER_PARAM", "half"},
                                               {"KV_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "http://127.0.0.1:5778"}}),
                                 kPluginID, {{"team", "observability"}}, logger);
  EXPECT_EQ(opts.address, "127.0.0.1:4317");
  // "half" doesn't parse, so the parameter becomes 1.0 and exactly one message says so.
  EXPECT_EQ(opts.sampler_param, 1.0);
  EXPECT_EQ(sink->Messages("Could not parse sampler param to float, defaulting to 1.0").size(), 1u);
  EXPECT_EQ(opts.sampler_remote_url, "http://127.0.0.1:5778");
  EXPECT_EQ(opts.sampler_remote_service_name, "korvane-azure-monitor-datasource");
  EXPECT_EQ(std::get<std::string>(*tracing::FindAttribute(opts.resource, "service.name")), kPluginID);
  EXPECT_EQ(std::get<std::string>(*tracing::FindAttribute(opts.resource, "service.version")), "13.1.0");
  EXPECT_EQ(std::get<std::string>(*tracing::FindAttribute(opts.resource, "team")), "observability");

  // Without build information the version comes from the environment.
  SetBuildInfoJSON("");
  auto from_env = TracingOptsFromEnv(base::MapEnv({{"KV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
                                                   {"KV_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
                                                   {"KV_INSTANCE_OTLP_SAMPLER_PARAM", "0.25"},
                                                   {"KV_PLUGIN_VERSION", "9.9.9"}}),
                                     kPluginID, {}, logger);
  // 0.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(from_env.sampler_param, 0.25);
  // kPluginID is passed here as well, yet a fixed name comes back: without build information the
  // remote sampler's service name doesn't fall back to the plugin id.
  EXPECT_EQ(from_env.sampler_remote_service_name, "korvane-plugin");
  EXPECT_EQ(std::get<std::string>(*tracing::FindAttribute(from_env.resource, "service.version")), "9.9.9");

  auto bad = SetupTracer(base::MapEnv({{"KV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
                                       {"KV_INSTANCE_OTLP_SAMPLER_TYPE", "sometimes"},
                                       {"KV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}}),
                         kPluginID, {}, logger);
  ASSERT_FALSE(bad);
  // The parameter "1" is a number, so the sampler type is what fails; the message reads from the
  // outermost step inwards to the cause.
  EXPECT_EQ(bad.error().Message(), "setup tracer: new trace provider: invalid sampler type \"sometimes\"");
}

}  // namespace
}  // namespace kv::sdk::backend
