// The whole path a host pays for, measured from outside: launches the real
// plugin executable as the host does, with a datasource whose cloud points at
// an in-process fakeazure, runs N queries at concurrency C of one kind and
// prints, in the same run:
//   - p50/p99 latency through the plugin, and of the same request sent
//     straight to the fake (what the plugin adds is the difference);
//   - the plugin's CPU time per query (its own accounting, /proc/<pid>/stat),
//     and answer bytes per core-second of it;
//   - the plugin's peak resident memory during the run;
//   - the TLS connections the plugin opened to the fake during the run.
//
//   bench_plugin_load [--plugin PATH] [--kind NAME -n N -c C]
//
// Instruction counts, which repeat where timings do not: name a wrapper that
// runs the plugin under valgrind --tool=callgrind as --plugin, run a kind
// with two values of -n, and divide the difference of the totals by the
// difference of the counts (scripts/plugin-instructions does this).
//
// Without --kind it runs the fixed scenarios of `make bench` and prints each
// figure beside its goal. Options of Google Benchmark programs are ignored so
// scripts/bench can hand the same ones to every program.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "bench/metrics_answer.h"
#include "fakeazure/entra.h"
#include "fakeazure/resource_manager.h"
#include "fakeazure/server.h"
#include "hostsim/handshake_line.h"
#include "hostsim/host_session.h"
#include "hostsim/plugin_process.h"
#include "sdk/httpclient/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kTenant[] = "72f988bf-86f1-41af-91ab-2d7cd011db47";
constexpr char kClient[] = "3c1d0f4e-8a2b-4c5d-9e6f-a7b8c9d0e1f2";
constexpr const char* kSub = kv::bench::kBenchSubscription;

// ---- query kinds: what the fake answers and what the host asks -------------------

// The query model of one virtual machine's metric over a day.
std::string metricsQuery(const std::string& metric) {
  json resource = {{"subscription", kSub},
                   {"resourceGroup", "rg-bench"},
                   {"metricNamespace", "Microsoft.Compute/virtualMachines"},
                   {"resourceName", "vm-bench-01"},
                   {"region", "westeurope"}};
  json q = {{"refId", "A"},
            {"queryType", "Azure Monitor"},
            {"subscription", kSub},
            {"azureMonitor",
             {{"resources", json::array({resource})},
              {"metricNamespace", "Microsoft.Compute/virtualMachines"},
              {"metricName", metric},
              {"region", "westeurope"},
              {"aggregation", "Average"},
              {"timeGrain", "PT1M"},
              {"dimensionFilters", json::array({{{"dimension", "host"}, {"operator", "eq"}, {"filters", {"*"}}}})}}}};
  return q.dump();
}

struct Kind {
  std::string name;
  std::string help;
  // Installs the answer in the fake; returns its size in bytes.
  std::function<size_t(kv::fakeazure::Server&)> prepare;
  std::string query_type;
  std::function<std::string()> query_json;
};

Kind metricsKind(std::string name, std::string metric, int series, int points) {
  Kind k;
  k.name = std::move(name);
  k.help = "metrics, " + std::to_string(series) + " series x " + std::to_string(points) + " points";
  k.prepare = [metric, series, points](kv::fakeazure::Server& s) {
    auto body = std::make_shared<const std::string>(kv::bench::metricsAnswer(metric, series, points));
    kv::bench::routeMetricsAnswer(s, body);
    return body->size();
  };
  k.query_type = "Azure Monitor";
  k.query_json = [metric] { return metricsQuery(metric); };
  return k;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list = [] {
    std::vector<Kind> out;
    for (const auto& k : kv::bench::kMetricsKinds) out.push_back(metricsKind(k.name, k.metric, k.series, k.points));
    return out;
  }();
  return list;
}

const Kind* findKind(const std::string& name) {
  for (const auto& k : kinds()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// ---- the plugin's own accounting -----------------------------------------------------

// User plus system CPU time of the whole process, all threads, in seconds.
double processCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Peak resident memory (VmHWM) in bytes.
size_t peakRSS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Starts a new peak-memory window.
void resetPeakRSS(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// ---- runs --------------------------------------------------------------------------

struct Latencies {
  std::vector<double> ms;
  double Quantile(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const size_t i = std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())));
    return ms[i];
  }
};

// Runs `n` calls of `call` on `c` threads, each with its own index; the
// latency of each, or an error.
Latencies runConcurrent(int n, int c, const std::function<std::string(int)>& call, std::string* error) {
  std::atomic<int> next{0};
  std::vector<std::vector<double>> per_thread(static_cast<size_t>(c));
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < c; ++t) {
    threads.emplace_back([&, t] {
      for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        const auto t0 = Clock::now();
        std::string err = call(i);
        const auto t1 = Clock::now();
        if (!err.empty()) {
          std::lock_guard lock(mu);
          if (error->empty()) *error = err;
          return;
        }
        per_thread[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  Latencies out;
  for (auto& v : per_thread) out.ms.insert(out.ms.end(), v.begin(), v.end());
  return out;
}

struct Goals {
  double cpu_ms_per_query = 0;     // at most; 0: none
  double added_p50_ms = 0;         // at most
  double mb_per_core_second = 0;   // at least
  bool pooled = false;             // at most one connection per concurrent call
  bool memory = false;             // peak RSS at most C x answer + 50 MiB
};

struct Scenario {
  std::string kind;
  int n = 0;
  int c = 1;
  Goals goals;
};

class Bench {
 public:
  int Start(const std::string& plugin_path, int max_concurrency) {
    kv::fakeazure::Server::Options o;
    o.service_domain = "azure.localhost";
    o.worker_threads = 2 * max_concurrency + 8;
    auto s = kv::fakeazure::Server::Start(o);
    if (!s) return fail("starting fakeazure: " + s.error().Message());
    server_ = std::move(*s);
    server_->entra().AddApp({kTenant, kClient, secret_, "", {}});

    hostsim::LaunchOptions launch;
    launch.plugin_path = plugin_path;
    launch.env = {{"SSL_CERT_FILE", server_->CAFile()}};
    // Room for a plugin run under valgrind (--plugin may name a wrapper).
    launch.handshake_timeout = std::chrono::seconds(120);
    auto p = hostsim::PluginProcess::Launch(launch);
    if (!p) return fail("launching the plugin: " + p.error().Message());
    process_ = std::move(*p);
    auto line = process_->ReadHandshakeLine();
    if (!line) return fail(line.error().Message());
    auto hs = hostsim::ParseHandshake(*line, {});
    if (!hs) return fail(hs.error().Message());
    auto session = hostsim::HostSession::Connect(*hs, nullptr);
    if (!session) return fail(session.error().Message());
    session_ = std::move(*session);
    session_->call_timeout = std::chrono::seconds(120);
    auto& pc = session_->plugin_context;
    pc.set_orgid(1);
    pc.set_pluginid("korvane-azure-monitor-datasource");
    (*pc.mutable_korvaneconfig())["KVAZPL_AZURE_CLOUDS_CONFIG"] = server_->CustomCloudsJSON("FakeAzure");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(1);
    ds->set_uid("bench-azmon");
    ds->set_name("Azure Monitor (bench)");
    ds->set_lastupdatedms(1);
    ds->set_jsondata(std::string(R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"FakeAzure",)") +
                     R"("tenantId":")" + kTenant + R"(","clientId":")" + kClient + R"("}})");
    (*ds->mutable_decryptedsecurejsondata())["azureClientSecret"] = secret_;

    kv::sdk::httpclient::TransportOptions topts = kv::sdk::httpclient::PlainTransportOptions();
    topts.TLS = kv::sdk::httpclient::TLSOptions{};
    topts.TLS->CACertificate = server_->CAPem();
    topts.Proxy = "";
    auto t = kv::sdk::httpclient::Transport::New(topts);
    if (!t) return fail("direct client: " + t.error().Message());
    direct_ = std::move(*t);
    return 0;
  }

  void Stop() {
    const auto t0 = Clock::now();
    if (session_) (void)session_->Shutdown();
    session_.reset();
    if (process_) {
      if (!process_->Wait(std::chrono::seconds(60))) {
        std::printf("the plugin did not exit within 60 s of the shutdown\n");
        process_->Kill();
      } else {
        std::printf("plugin exited %.0f ms after the shutdown\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      process_.reset();
    }
    if (server_) server_->Stop();
  }

  // Runs one scenario and prints its figures; non-zero when a call failed.
  int Run(const Scenario& sc, bool with_goals) {
    const Kind* kind = findKind(sc.kind);
    if (!kind) return fail("unknown kind " + sc.kind);
    const size_t answer_bytes = kind->prepare(*server_);
    const std::string query_json = kind->query_json();

    // Each call asks for its own time range, so that the plugin cannot merge
    // concurrent calls into one Azure request: the bench measures the path
    // every query takes, and the fake answers all of them alike.
    auto viaPlugin = [&](int i) -> std::string {
      pluginv2::QueryDataRequest req;
      req.set_format(pluginv2::ARROW);
      auto* q = req.add_queries();
      q->set_refid("A");
      q->set_querytype(kind->query_type);
      q->set_intervalms(60000);
      q->set_maxdatapoints(1440);
      q->mutable_timerange()->set_fromepochms(1714521600000 - int64_t{60000} * i);  // 2024-05-01T00:00:00Z - i min
      q->mutable_timerange()->set_toepochms(1714608000000);    // 2024-05-02T00:00:00Z
      q->set_json(query_json);
      auto resp = session_->QueryData(std::move(req));
      if (!resp) return resp.error().Message();
      auto it = resp->responses().find("A");
      if (it == resp->responses().end()) return "no answer for A";
      if (!it->second.error().empty()) return "answer A: " + it->second.error();
      if (it->second.frames_size() == 0) return "answer A holds no frame";
      return "";
    };

    // Warm up: the token, the instance and the connections exist before the
    // measured calls start.
    std::string error;
    (void)runConcurrent(std::max(sc.c, 4), sc.c, viaPlugin, &error);
    if (!error.empty()) return fail(sc.kind + " through the plugin: " + error);
    kv::fakeazure::RecordedRequest sample;
    for (const auto& r : server_->Requests()) {
      if (r.path.find("/metrics") != std::string::npos || r.path.find("/query") != std::string::npos) sample = r;
    }
    if (sample.path.empty()) return fail(sc.kind + ": the plugin sent no request to the fake");

    server_->ClearRequests();
    resetPeakRSS(process_->pid());
    const double cpu0 = processCPUSeconds(process_->pid());
    Latencies plugin = runConcurrent(sc.n, sc.c, viaPlugin, &error);
    const double cpu = processCPUSeconds(process_->pid()) - cpu0;
    const size_t peak = peakRSS(process_->pid());
    std::set<int> ports;
    size_t azure_requests = 0;
    for (const auto& r : server_->Requests()) {
      ports.insert(r.remote_port);
      ++azure_requests;
    }
    if (!error.empty()) return fail(sc.kind + " through the plugin: " + error);

    // The same request straight to the fake, on a pooled client of our own.
    auto direct = [&](int) -> std::string {
      kv::sdk::httpclient::Request req;
      req.method = sample.method;
      req.url = server_->ServiceURL("management") + sample.path + (sample.query.empty() ? "" : "?" + sample.query);
      for (const auto& name : {"Authorization", "Content-Type", "Accept"}) {
        const std::string v = sample.header.Get(name);
        if (!v.empty()) req.header.Set(name, v);
      }
      req.body = sample.body;
      auto resp = direct_->RoundTrip(kv::Context::Background(), req);
      if (!resp) return resp.error().Message();
      if (resp->status != 200) return "direct request: status " + std::to_string(resp->status);
      return "";
    };
    (void)runConcurrent(std::max(sc.c, 4), sc.c, direct, &error);
    Latencies straight = runConcurrent(sc.n, sc.c, direct, &error);
    if (!error.empty()) return fail(sc.kind + " direct: " + error);

    const double n = static_cast<double>(plugin.ms.size());
    const double p50 = plugin.Quantile(0.5), p99 = plugin.Quantile(0.99);
    const double d50 = straight.Quantile(0.5), d99 = straight.Quantile(0.99);
    const double cpu_ms = cpu * 1000 / n;
    const double mbps = cpu > 0 ? static_cast<double>(answer_bytes) * n / cpu / 1e6 : 0;
    const double rss_mib = static_cast<double>(peak) / (1 << 20);
    const double rss_goal = (static_cast<double>(sc.c) * static_cast<double>(answer_bytes)) / (1 << 20) + 50;

    std::printf("%s (%s, answer %zu bytes): %d queries at concurrency %d\n", kind->name.c_str(), kind->help.c_str(),
                answer_bytes, sc.n, sc.c);
    auto line = [&](const char* what, const std::string& value, const std::string& goal, bool met) {
      if (goal.empty() || !with_goals) {
        std::printf("  %-22s %s\n", what, value.c_str());
      } else {
        std::printf("  %-22s %-26s goal %-14s %s\n", what, value.c_str(), goal.c_str(), met ? "met" : "MISSED");
      }
    };
    char buf[160];
    std::snprintf(buf, sizeof buf, "p50 %.3f ms  p99 %.3f ms", p50, p99);
    line("through the plugin", buf, "", true);
    std::snprintf(buf, sizeof buf, "p50 %.3f ms  p99 %.3f ms", d50, d99);
    line("direct to the fake", buf, "", true);
    std::snprintf(buf, sizeof buf, "%.3f ms", p50 - d50);
    std::string goal;
    if (sc.goals.added_p50_ms > 0) goal = "<= " + fixed(sc.goals.added_p50_ms, 2) + " ms";
    line("added p50", buf, goal, p50 - d50 <= sc.goals.added_p50_ms);
    std::snprintf(buf, sizeof buf, "%.3f ms/query", cpu_ms);
    goal = sc.goals.cpu_ms_per_query > 0 ? "<= " + fixed(sc.goals.cpu_ms_per_query, 2) + " ms"
                                         : "";
    line("plugin CPU", buf, goal, cpu_ms <= sc.goals.cpu_ms_per_query);
    std::snprintf(buf, sizeof buf, "%.0f MB/core-s", mbps);
    goal = sc.goals.mb_per_core_second > 0 ? ">= " + fixed(sc.goals.mb_per_core_second, 0) : "";
    line("answer per CPU", buf, goal, mbps >= sc.goals.mb_per_core_second);
    std::snprintf(buf, sizeof buf, "%.1f MiB", rss_mib);
    goal = sc.goals.memory ? "<= " + fixed(rss_goal, 1) + " MiB" : "";
    line("peak RSS", buf, goal, rss_mib <= rss_goal);
    std::snprintf(buf, sizeof buf, "%zu (%zu Azure requests)", ports.size(), azure_requests);
    goal = sc.goals.pooled ? "<= " + std::to_string(sc.c) : "";
    line("TLS connections opened", buf, goal, ports.size() <= static_cast<size_t>(sc.c));
    std::fflush(stdout);
    return 0;
  }

 private:
  int fail(const std::string& what) {
    std::fprintf(stderr, "bench_plugin_load: %s\n", what.c_str());
    return 1;
  }

  std::string secret_ = "Bench-" + std::to_string(::getpid()) + "-Secr3t";
  std::unique_ptr<kv::fakeazure::Server> server_;
  std::unique_ptr<hostsim::PluginProcess> process_;
  std::unique_ptr<hostsim::HostSession> session_;
  std::shared_ptr<kv::sdk::httpclient::Transport> direct_;
};

// The settings of `make bench`, with the goals each one checks.
std::vector<Scenario> fixedScenarios() {
  return {
      {"metrics-small", 1000, 1, {.cpu_ms_per_query = 0.25, .added_p50_ms = 0.5}},
      {"metrics-large", 100, 1, {.mb_per_core_second = 400}},
      {"metrics-small", 2000, 64, {.added_p50_ms = 2, .pooled = true, .memory = true}},
      {"metrics-large", 256, 64, {.added_p50_ms = 2, .pooled = true, .memory = true}},
  };
}

int usage() {
  std::fprintf(stderr, "usage: bench_plugin_load [--plugin PATH] [--kind NAME -n N -c C]\nkinds:\n");
  for (const auto& k : kinds()) std::fprintf(stderr, "  %-16s %s\n", k.name.c_str(), k.help.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = "dist/korvane-azure-monitor-datasource";
  Scenario one;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--plugin") {
      plugin = value();
    } else if (a == "--kind") {
      one.kind = value();
    } else if (a == "-n") {
      one.n = std::atoi(value().c_str());
    } else if (a == "-c") {
      one.c = std::atoi(value().c_str());
    } else if (a.starts_with("--benchmark_")) {
      continue;
    } else {
      return usage();
    }
  }
  std::vector<Scenario> scenarios;
  if (one.kind.empty()) {
    scenarios = fixedScenarios();
  } else {
    if (!findKind(one.kind) || one.n < 1 || one.c < 1) return usage();
    scenarios.push_back(one);
  }
  int max_c = 1;
  for (const auto& s : scenarios) max_c = std::max(max_c, s.c);

  Bench bench;
  int rc = bench.Start(plugin, max_c);
  for (size_t i = 0; rc == 0 && i < scenarios.size(); ++i) rc = bench.Run(scenarios[i], one.kind.empty());
  bench.Stop();
  return rc;
}
