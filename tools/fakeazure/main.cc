// Runs fakeazure standalone: prints one JSON line with its URLs and the CA
// file to trust, then serves until it is interrupted or terminated.
//
//   fakeazure [--dns NAME]... [--service-domain DOMAIN] [--app TENANT:CLIENT_ID:SECRET]... [--system-identity]
//             [--flag KEY=true|false]... [--metrics METRIC=FIXTURE]... [--subscriptions FIXTURE]
//             [--resource-graph FIXTURE] [--resource-graph-page-size ROWS] [--record FILE]
//             [--logs MATCH=FIXTURE]...
//             [--transaction OPERATION=COMPONENT[,COMPONENT]...]...
//             [--throttle PATH=RETRY_AFTER]... [--throttle-once PATH=RETRY_AFTER]...
//
// --metrics answers metrics requests for METRIC (empty: any other metric)
// with the fixture file FIXTURE under tests/fixtures (or $KV_FIXTURES_DIR);
// --subscriptions sets the subscription list the same way, --resource-graph
// the answer of Resource Graph queries, and --resource-graph-page-size serves
// answers of more rows in pages of ROWS rows, each with a "$skipToken" to the
// next, as Azure pages large results; --logs answers Log Analytics queries
// whose KQL contains MATCH (empty: any other query). --record appends every
// request received to FILE as one JSON line (the bearer token's value left
// out). --transaction lists the Application Insights components that took
// part in OPERATION. --throttle answers every request to PATH (the exact
// path, without query) with Azure's 429 and "Retry-After: RETRY_AFTER" (seconds
// or an HTTP date); --throttle-once only the first one, later ones get the
// usual answer.
//
// The line's "clouds_config" is a custom cloud "FakeAzure" pointing at this
// server, for KVAZPL_AZURE_CLOUDS_CONFIG; "flags_url" is the OFREP provider
// URL serving the --flag values.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeazure/app_insights.h"
#include "fakeazure/certs.h"
#include "fakeazure/entra.h"
#include "fakeazure/log_analytics.h"
#include "fakeazure/logs_metadata.h"
#include "fakeazure/ofrep.h"
#include "fakeazure/resource_graph.h"
#include "fakeazure/resource_manager.h"
#include "fakeazure/server.h"

int main(int argc, char** argv) {
  kv::fakeazure::Server::Options options;
  options.plain_http = true;
  std::vector<kv::fakeazure::App> apps;
  bool system_identity = false;
  std::map<std::string, bool> flags;
  std::vector<std::pair<std::string, std::string>> metrics;
  std::string subscriptions;
  std::string resource_graph;
  size_t resource_graph_page_size = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> transactions;
  std::vector<std::pair<std::string, std::string>> logs;
  std::vector<std::pair<std::string, kv::fakeazure::Fault>> throttles;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dns" && i + 1 < argc) {
      options.extra_dns_names.push_back(argv[++i]);
    } else if (arg == "--service-domain" && i + 1 < argc) {
      options.service_domain = argv[++i];
    } else if (arg == "--app" && i + 1 < argc) {
      const std::string entry = argv[++i];
      const size_t a = entry.find(':');
      const size_t b = a == std::string::npos ? a : entry.find(':', a + 1);
      if (b == std::string::npos) {
        std::fprintf(stderr, "fakeazure: --app wants TENANT:CLIENT_ID:SECRET\n");
        return 2;
      }
      apps.push_back({entry.substr(0, a), entry.substr(a + 1, b - a - 1), entry.substr(b + 1), "", {}});
    } else if (arg == "--flag" && i + 1 < argc) {
      const std::string flag = argv[++i];
      const size_t eq = flag.find('=');
      const std::string value = eq == std::string::npos ? "" : flag.substr(eq + 1);
      if (eq == 0 || (value != "true" && value != "false")) {
        std::fprintf(stderr, "fakeazure: --flag wants KEY=true or KEY=false\n");
        return 2;
      }
      flags[flag.substr(0, eq)] = value == "true";
    } else if (arg == "--metrics" && i + 1 < argc) {
      const std::string entry = argv[++i];
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "fakeazure: --metrics wants METRIC=FIXTURE\n");
        return 2;
      }
      metrics.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    } else if (arg == "--logs" && i + 1 < argc) {
      const std::string entry = argv[++i];
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "fakeazure: --logs wants MATCH=FIXTURE\n");
        return 2;
      }
      logs.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    } else if (arg == "--subscriptions" && i + 1 < argc) {
      subscriptions = argv[++i];
    } else if (arg == "--resource-graph" && i + 1 < argc) {
      resource_graph = argv[++i];
    } else if (arg == "--resource-graph-page-size" && i + 1 < argc) {
      const std::string rows = argv[++i];
      const auto [end, ec] = std::from_chars(rows.data(), rows.data() + rows.size(), resource_graph_page_size);
      if (ec != std::errc() || end != rows.data() + rows.size() || resource_graph_page_size == 0) {
        std::fprintf(stderr, "fakeazure: --resource-graph-page-size wants a number of rows above 0\n");
        return 2;
      }
    } else if (arg == "--record" && i + 1 < argc) {
      options.record_file = argv[++i];
    } else if (arg == "--transaction" && i + 1 < argc) {
      const std::string entry = argv[++i];
      const size_t eq = entry.find('=');
      if (eq == 0 || eq == std::string::npos) {
        std::fprintf(stderr, "fakeazure: --transaction wants OPERATION=COMPONENT[,COMPONENT]...\n");
        return 2;
      }
      std::vector<std::string> components;
      for (size_t at = eq + 1; at <= entry.size();) {
        const size_t comma = std::min(entry.find(',', at), entry.size());
        if (comma > at) components.push_back(entry.substr(at, comma - at));
        at = comma + 1;
      }
      transactions.emplace_back(entry.substr(0, eq), std::move(components));
    } else if ((arg == "--throttle" || arg == "--throttle-once") && i + 1 < argc) {
      const std::string entry = argv[++i];
      // An HTTP date holds no "=", a path may.
      const size_t eq = entry.rfind('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == entry.size()) {
        std::fprintf(stderr, "fakeazure: %s wants PATH=RETRY_AFTER\n", arg.c_str());
        return 2;
      }
      throttles.emplace_back(entry.substr(0, eq),
                             kv::fakeazure::Throttled(entry.substr(eq + 1), arg == "--throttle-once" ? 1 : -1));
    } else if (arg == "--system-identity") {
      system_identity = true;
    } else {
      std::fprintf(stderr, "fakeazure: unknown option %s\n", arg.c_str());
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = kv::fakeazure::Server::Start(options);
  if (!server) {
    std::fprintf(stderr, "fakeazure: %s\n", server.error().Message().c_str());
    return 1;
  }
  for (auto& app : apps) (*server)->entra().AddApp(app);
  (*server)->entra().EnableSystemIdentity(system_identity);
  kv::fakeazure::Ofrep ofrep(**server);
  for (const auto& [key, value] : flags) ofrep.SetFlag(key, {.value = value});
  for (const auto& [metric, fixture] : metrics) {
    if (auto st = (*server)->arm().SetMetricsFixture(metric, fixture); !st) {
      std::fprintf(stderr, "fakeazure: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  kv::fakeazure::LogAnalytics log_analytics(**server);
  kv::fakeazure::LogsMetadata logs_metadata(**server);
  for (const auto& [match, fixture] : logs) {
    if (auto st = log_analytics.SetAnswerFixture(match, fixture); !st) {
      std::fprintf(stderr, "fakeazure: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  if (!subscriptions.empty()) {
    if (auto st = (*server)->arm().SetSubscriptionsFixture(subscriptions); !st) {
      std::fprintf(stderr, "fakeazure: %s\n", st.error().Message().c_str());
      return 1;
    }
  }

  if (!resource_graph.empty()) {
    if (auto st = (*server)->resourceGraph().SetAnswerFixture("", resource_graph); !st) {
      std::fprintf(stderr, "fakeazure: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  (*server)->resourceGraph().SetPageSize(resource_graph_page_size);
  for (auto& [path, fault] : throttles) (*server)->Script(path, std::move(fault));
  kv::fakeazure::AppInsightsTransactions app_insights(**server);
  for (auto& [operation, components] : transactions) app_insights.SetTransaction(operation, std::move(components));

  nlohmann::json line;
  line["base_url"] = (*server)->BaseURL();
  line["plain_url"] = (*server)->PlainURL();
  line["ca_file"] = (*server)->CAFile();
  line["authority"] = (*server)->BaseURL() + "/";
  line["imds_host"] = (*server)->BaseURL();
  line["identity_endpoint"] = (*server)->BaseURL() + kv::fakeazure::kAppServiceTokenPath;
  line["identity_header"] = (*server)->entra().AppServiceSecret();
  line["clouds_config"] = (*server)->CustomCloudsJSON("FakeAzure");
  line["flags_url"] = ofrep.URL();
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  return 0;
}
