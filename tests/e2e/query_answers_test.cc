// Query answers and resource calls end to end: hostsim launches a test
// plugin built on the real protocol stack, sends QueryData and CallResource,
// and the frames it saves are decoded by the independent Arrow reader.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim_run.h"
#include "tests/support/arrow_reader.h"

namespace {

namespace fs = std::filesystem;

// Runs hostsim once per test and judges the run by its exit code, its printed output and the frame
// files it leaves behind. Each test writes its input with queryFile or by hand, starts the run
// through hostsimWithQueryPlugin and searches the output for fixed fragments. The expected values
// mirror the constants in the query plugin's handlers, so a change there has to be repeated here.
// Files live in a directory that the fixture creates and removes around each test.
const std::string kQueryPlugin = std::string(KV_BINARY_DIR) + "/kv_test_query_plugin";

// hostsim with the test plugin and `args`.
e2e::HostsimRun hostsimWithQueryPlugin(std::vector<std::string> args) {
  // The common options go in front of the commands: {"query-data", file} becomes {"--no-logs",
  // "--plugin", path, "query-data", file}. The list is taken by value, so the caller's copy stays
  // as it was.
  args.insert(args.begin(), {"--no-logs", "--plugin", kQueryPlugin});
  return e2e::RunHostsim(args);
}

class QueryAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run side by side apart. Tests within one process
    // get the same path, one after the other.
    dir_ = fs::temp_directory_path() / ("kv-e2e-answers-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process ID may have left; a missing directory is no
    // error. An old frame file could otherwise pass for a new one.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "frames");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts queries into the file as they are, so they must already be a JSON array. The format is
  // part of the file name: a second call with the same format in one test overwrites the first
  // file.
  std::string queryFile(const std::string& format, const std::string& queries) {
    const fs::path file = dir_ / ("queries-" + format + ".json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // hostsim opens it.
    std::ofstream(file) << R"({"format":")" << format
                        << R"(","timeRange":{"from":"2024-01-01T00:00:00Z","to":"2024-01-01T01:00:00Z"},"queries":)"
                        << queries << "}";
    return file.string();
  }

  // Uses EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // file that is missing reads as an empty blob and is reported as not saved; a frame that cannot
  // be decoded gives a null document.
  nlohmann::json readFrame(const std::string& name) {
    std::ifstream in(dir_ / "frames" / name, std::ios::binary);
    std::stringstream blob;
    blob << in.rdbuf();
    EXPECT_FALSE(blob.str().empty()) << name << " was not saved";
    auto doc = kv::test::ReadArrowIndependently(blob.str());
    EXPECT_TRUE(doc.has_value()) << name << ": " << doc.error().Message();
    return doc ? *doc : nlohmann::json();
  }

  // The reader gives metadata as a list of [key, value] pairs, and the first match wins. The text
  // for a missing key makes the comparison in the caller fail with a readable value.
  static std::string metadata(const nlohmann::json& list, const std::string& key) {
    for (const auto& entry : list) {
      if (entry[0] == key) return entry[1].get<std::string>();
    }
    return "(absent)";
  }

  fs::path dir_;
};

// Two queries that succeed and two that fail in different ways. "Series" with a capital S matches
// no registered type, since types are compared with case, and so reaches the fallback.
const char* kMixedQueries =
    R"([{"refId":"A","queryType":"series"},{"refId":"T","queryType":"table"},)"
    R"({"refId":"D","queryType":"downstream"},{"refId":"N","queryType":"Series"}])";

TEST_F(QueryAnswers, ArrowFramesDecodeIndependently) {
  const e2e::HostsimRun run = hostsimWithQueryPlugin(
      {"--frames-dir", (dir_ / "frames").string(), "query-data", queryFile("ARROW", kMixedQueries)});
  // Exit code 0 although D and N fail: an error inside one answer does not fail the call.
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (const std::string want : {
           "QueryData: 4 answers\n",
           "[A] status=200 frames=1\n",
           "[T] status=200 frames=1\n",
           "[D] status=502 errorSource=downstream error=\"Get \\\"https://management.localhost/metrics\\\": "
           "dial tcp 127.0.0.1:9: connect: connection refused\" frames=0\n",
           "[N] status=500 errorSource=plugin error=\"no handler found for query type 'Series'\" frames=0\n",
       }) {
    EXPECT_NE(run.output.find(want), std::string::npos) << "missing: " << want << "\n" << run.output;
  }

  // A frame without its own refId is sent under its query's.
  const nlohmann::json series = readFrame("A-0.arrow");
  EXPECT_EQ(metadata(series["schema"]["metadata"], "refId"), "A");
  EXPECT_EQ(metadata(series["schema"]["metadata"], "name"), "cpu");
  ASSERT_EQ(series["schema"]["fields"].size(), 2u);
  EXPECT_EQ(series["schema"]["fields"][0]["type"], "Timestamp[NANOSECOND]");
  EXPECT_EQ(series["schema"]["fields"][1]["type"], "Float64");
  EXPECT_EQ(metadata(series["schema"]["fields"][1]["metadata"], "labels"), R"({"host":"web-1"})");
  // The handler adds 0, 1 and 2 minutes to the start of the range: 1704067200 s is 2024-01-01
  // 00:00 UTC, then 60 s more each time. The values are 1.5 * (i + 1).
  EXPECT_EQ(series["columns"][0]["values"],
            (nlohmann::json{"1704067200000000000", "1704067260000000000", "1704067320000000000"}));
  EXPECT_EQ(series["columns"][1]["values"], (nlohmann::json{1.5, 3.0, 4.5}));

  const nlohmann::json table = readFrame("T-0.arrow");
  EXPECT_EQ(metadata(table["schema"]["metadata"], "refId"), "T");
  EXPECT_EQ(table["numRows"], 2);
  EXPECT_EQ(table["columns"][0]["values"], (nlohmann::json{"vm-a", "vm-b"}));
  // 64-bit integers beyond the double range survive.
  EXPECT_EQ(table["columns"][1]["values"], (nlohmann::json{"4", "9007199254740993"}));
  EXPECT_EQ(table["columns"][2]["values"], (nlohmann::json{true, false}));
  EXPECT_EQ(table["columns"][3]["values"], (nlohmann::json{0.25, nullptr}));
  // The handler builds this column from optional values, which is what makes it nullable.
  EXPECT_TRUE(table["schema"]["fields"][3]["nullable"].get<bool>());

  // Files are named after refId and frame index; an answer without frames leaves none.
  EXPECT_FALSE(fs::exists(dir_ / "frames" / "D-0.arrow"));
}

TEST_F(QueryAnswers, JSONFramesPrintAsTables) {
  // No frames directory this time: the tables are read from the printed output.
  const e2e::HostsimRun run = hostsimWithQueryPlugin({"query-data", queryFile("JSON", kMixedQueries)});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (const std::string want : {
           "frame \"cpu\" refId=A, 2 fields, 3 rows\n",
           "| time                 | value {host=web-1} |\n",
           "| 2024-01-01T00:01:00Z | 3                  |\n",
           "frame \"inventory\" refId=T, 4 fields, 2 rows\n",
           "| vm-b | 9007199254740993 | false   | null |\n",
           "[D] status=502 errorSource=downstream",
       }) {
    EXPECT_NE(run.output.find(want), std::string::npos) << "missing: " << want << "\n" << run.output;
  }
}

TEST_F(QueryAnswers, FailedCallReachesTheHostWithItsSource) {
  // A would succeed alone. It is sent along to show that the error of the "fail" handler takes the
  // whole call, A's answer included.
  const e2e::HostsimRun run = hostsimWithQueryPlugin(
      {"query-data", queryFile("JSON", R"([{"refId":"A","queryType":"series"},{"refId":"F","queryType":"fail"}])")});
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("query-data: QueryData: rpc error: code = Unknown desc = upstream quota exhausted "
                            "(errorSource: downstream)"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("[A]"), std::string::npos) << "no partial answer may be printed\n" << run.output;
}

TEST_F(QueryAnswers, ResourceCalls) {
  const fs::path body = dir_ / "body.json";
  std::ofstream(body) << R"({"query":"Heartbeat | take 1"})";
  // One run makes three calls in a row. The paths are given without a leading slash, and the
  // plugin sees them with one and with the query string split off.
  const e2e::HostsimRun run = hostsimWithQueryPlugin({"call-resource", "GET", "subscriptions?api-version=2020-01-01",
                                                 "call-resource", "GET", "missing",
                                                 "call-resource-body", "POST", "workspaces/ws-1/query", body.string()});
  // The 404 of the second call is an answer like any other and does not change the exit code.
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The echo handler sets X-Echo alone, so the Content-Type shown here is added on the way. The
  // request body comes back as a JSON string inside JSON, hence the doubled escaping of its
  // quotes.
  for (const std::string want : {
           "CallResource: status=200 messages=1\n"
           "  header Content-Type: text/plain; charset=utf-8\n"
           "  header X-Echo: 1\n"
           "  body: {\"method\":\"GET\",\"path\":\"/subscriptions\",\"query\":\"api-version=2020-01-01\","
           "\"body\":\"\"}\n",
           "CallResource: status=404 messages=1\n",
           "\"method\":\"POST\",\"path\":\"/workspaces/ws-1/query\",\"query\":\"\","
           "\"body\":\"{\\\"query\\\":\\\"Heartbeat | take 1\\\"}\"}",
       }) {
    EXPECT_NE(run.output.find(want), std::string::npos) << "missing: " << want << "\n" << run.output;
  }
}

}  // namespace
