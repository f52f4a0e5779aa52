// The files of examples/, which people run against their own subscription,
// run here exactly as examples/README.md shows (hostsim, the real
// executable, the client secret from the environment), against fakeazure:
// their placeholders are filled with the fake's IDs and their cloud is
// pointed at the fake. Every health check and every query must be answered
// without an error, and nothing may leave loopback.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks.h"
#include "fakeazure/app_insights.h"
#include "fakeazure/log_analytics.h"
#include "fakeazure/metrics_batch.h"
#include "fakeazure/server.h"
#include "hostsim_run.h"
#include "tests/support/fake_azure_app.h"
#include "tests/support/outbound_trap.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kTenant[] = "72f988bf-86f1-41af-91ab-2d7cd011db47";
constexpr char kClient[] = "3c1d0f4e-8a2b-4c5d-9e6f-a7b8c9d0e1f2";
constexpr char kSecret[] = "Examples-Client-Secr3t";
constexpr char kSecretVariable[] = "KV_EXAMPLES_TEST_CLIENT_SECRET";
// In the fake's subscription list, so that metrics find its display name.
constexpr char kSubscription[] = "9f8e7d6c-5b4a-4321-9876-0123456789ab";
constexpr char kOperation[] = "0af7651916cd43dd8448eb211c80319c";

const fs::path kExamples = fs::path(KV_SOURCE_DIR) / "examples";

// What a person fills in, and what the fake needs there.
const std::vector<std::pair<std::string, std::string>> kFillIns = {
    {"<tenant-id>", kTenant},
    {"<client-id>", kClient},
    {"<subscription-id>", kSubscription},
    {"<operation-id>", kOperation},
    {R"("azureCloud": "AzureCloud")", R"("azureCloud": "FakeAzure")"},
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fillIn(std::string text) {
  for (const auto& [from, to] : kFillIns) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

struct Example {
  std::string name;  // file name in examples/
  fs::path filled;   // the copy with the fake's values
  json doc;
};

// The blocks of hostsim's output that begin with `head`, in order; the
// plugin's relayed lines are left out.
std::vector<std::string> blocks(const std::string& output, const std::string& head) {
  std::vector<std::string> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[plugin ")) continue;
    if (line.starts_with(head)) out.emplace_back();
    if (!out.empty()) out.back() += line + "\n";
  }
  return out;
}

class Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kv::test::StartFakeAzureWithApp(kTenant, kClient, kSecret);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    logs_ = std::make_unique<kv::fakeazure::LogAnalytics>(*server_);
    ASSERT_TRUE(logs_->SetAnswerFixture("Perf", "loganalytics/perf_by_computer.json"));
    ASSERT_TRUE(logs_->SetAnswerFixture("Syslog", "loganalytics/syslog_recent.json"));
    ASSERT_TRUE(logs_->SetAnswerFixture("project-rename traceID", "appinsights/checkout_trace.json"));
    transactions_ = std::make_unique<kv::fakeazure::AppInsightsTransactions>(*server_);
    ::setenv(kSecretVariable, kSecret, 1);

    for (const auto& entry : fs::directory_iterator(kExamples)) {
      if (entry.path().extension() != ".json") continue;
      Example e{entry.path().filename().string(), fs::path(dir_.path()) / entry.path().filename(), {}};
      const std::string text = fillIn(readFile(entry.path()));
      std::smatch left;
      if (std::regex_search(text, left, std::regex("<[a-z-]+>"))) {
        ADD_FAILURE() << e.name << ": placeholder " << left.str() << " is not filled in by this test";
      }
      e.doc = json::parse(text, nullptr, false);
      ASSERT_TRUE(e.doc.is_object()) << e.name << " is not a JSON object";
      std::ofstream(e.filled) << text;
      if (e.doc.contains("jsonData")) {
        EXPECT_FALSE(e.doc.contains("decryptedSecureJsonData"))
            << e.name << ": secrets are read from the environment (--secret), never from the file";
        datasources_.push_back(std::move(e));
      } else if (e.doc.contains("queries")) {
        queries_.push_back(std::move(e));
      } else {
        ADD_FAILURE() << e.name << " is neither a datasource (\"jsonData\") nor a query file (\"queries\")";
      }
    }
    ASSERT_FALSE(datasources_.empty());
    ASSERT_FALSE(queries_.empty());
    // A trace by its operation ID: the fake knows the operation took place
    // in the components the query names.
    for (const auto& q : queries_) {
      for (const auto& query : q.doc["queries"]) {
        const json traces = query.value("azureTraces", json::object());
        if (!traces.contains("operationId")) continue;
        transactions_->SetTransaction(traces["operationId"], traces.value("resources", std::vector<std::string>{}));
      }
    }
  }

  void TearDown() override {
    ::unsetenv(kSecretVariable);
    EXPECT_TRUE(trap_.Caught().empty()) << "the plugin reached for hosts that are not loopback:\n"
                                        << e2e::JoinLines(trap_.Caught());
  }

  // hostsim as examples/README.md runs it, with the plugin pointed at the fake.
  e2e::HostsimRun run(const Example& datasource) {
    std::vector<std::string> args = {"--plugin", std::string(KV_BINARY_DIR) + "/korvane-azure-monitor-datasource",
                                     "--env", "SSL_CERT_FILE=" + server_->CAFile(),
                                     "--config", "KVAZPL_AZURE_CLOUDS_CONFIG=" + server_->CustomCloudsJSON("FakeAzure"),
                                     "--datasource", datasource.filled.string(),
                                     "--secret", std::string("azureClientSecret=") + kSecretVariable};
    for (const auto& [name, value] : trap_.ProxyEnvironment()) {
      args.insert(args.end(), {"--env", name + "=" + value});
    }
    args.push_back("check-health");
    for (const auto& q : queries_) args.insert(args.end(), {"query-data", q.filled.string()});
    return e2e::RunHostsim(args);
  }

  kv::test::TempDir dir_;
  kv::test::OutboundTrap trap_;
  std::unique_ptr<kv::fakeazure::Server> server_;
  std::unique_ptr<kv::fakeazure::LogAnalytics> logs_;
  std::unique_ptr<kv::fakeazure::AppInsightsTransactions> transactions_;
  std::vector<Example> datasources_;
  std::vector<Example> queries_;
};

TEST_F(Examples, EveryQueryOfEveryDatasourceIsAnswered) {
  for (const auto& ds : datasources_) {
    SCOPED_TRACE(ds.name);
    server_->batch().ResetCounts();
    const e2e::HostsimRun r = run(ds);
    ASSERT_EQ(r.exit_code, 0) << r.output;

    const auto health = blocks(r.output, "CheckHealth: ");
    ASSERT_EQ(health.size(), 1u) << r.output;
    EXPECT_TRUE(health[0].starts_with("CheckHealth: status=OK")) << health[0];

    const auto answers = blocks(r.output, "QueryData: ");
    ASSERT_EQ(answers.size(), queries_.size()) << r.output;
    for (size_t i = 0; i < queries_.size(); ++i) {
      const auto& file = queries_[i];
      const json& queries = file.doc["queries"];
      EXPECT_TRUE(answers[i].starts_with("QueryData: " + std::to_string(queries.size()) + " answers\n"))
          << file.name << ":\n" << answers[i];
      for (const auto& q : queries) {
        const std::string ref_id = q.value("refId", "A");
        std::smatch m;
        const std::regex line("\\[" + ref_id + "\\] status=(\\d+)(.*) frames=(\\d+)\n");
        ASSERT_TRUE(std::regex_search(answers[i], m, line)) << file.name << " " << ref_id << ":\n" << answers[i];
        EXPECT_EQ(m[1], "200") << file.name << " " << ref_id << ": " << m[0];
        EXPECT_EQ(m[2], "") << file.name << " " << ref_id << ": " << m[0];
        EXPECT_NE(m[3], "0") << file.name << " " << ref_id << ": no frame";
      }
    }

    // The batch switch takes the metrics through the regional batch API.
    const bool batch = ds.doc["jsonData"].value("batchAPIEnabled", false);
    if (batch) {
      EXPECT_GT(server_->batch().BatchRequests(), 0) << "metrics did not go through the batch API";
    } else {
      EXPECT_EQ(server_->batch().BatchRequests(), 0);
    }
  }
  const bool any_batch = std::any_of(datasources_.begin(), datasources_.end(), [](const Example& e) {
    return e.doc["jsonData"].value("batchAPIEnabled", false);
  });
  EXPECT_TRUE(any_batch) << "no example datasource has the batch switch on";
}

// Each file is one that examples/README.md tells people how to run.
TEST_F(Examples, EveryFileIsInTheReadme) {
  const std::string readme = readFile(kExamples / "README.md");
  for (const auto* list : {&datasources_, &queries_}) {
    for (const auto& e : *list) EXPECT_NE(readme.find(e.name), std::string::npos) << e.name;
  }
}

}  // namespace
