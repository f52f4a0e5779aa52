// The batch path against fakeazure: the batch requests Azure receives and
// how many are in flight, the frames of their answers, and the fallback to
// the resource manager's batch endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "fakeazure/entra.h"
#include "fakeazure/metrics_batch.h"
#include "fakeazure/server.h"
#include "metrics_executor_fixture.h"
#include "sdk/data/frame.h"

namespace kv::azmon::metrics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::kSub;
using test::metricsQuery;
using test::MetricsExecutorTest;
using test::vmURI;

const std::string kBatchPath = std::string("/subscriptions/") + kSub + "/metrics:getBatch";
constexpr char kRegion[] = R"({"region":"westeurope","alias":"{{ resourcename }} {{ metric }}"})";

// Zero-padding to four digits makes text order equal number order up to vm-9999, which the checks
// on frame positions lean on. vms(2, 1) gives vm-0001 and vm-0002. The longest int still fits the
// 16 bytes.
std::vector<std::string> vms(int n, int first = 0) {
  std::vector<std::string> out;
  char name[16];
  for (int i = first; i < first + n; ++i) {
    std::snprintf(name, sizeof name, "vm-%04d", i);
    out.emplace_back(name);
  }
  return out;
}

std::string lower(std::string s) { return base::ToLower(s); }

std::vector<std::string> resourceIDsOf(const fakeazure::RecordedRequest& r) {
  return json::parse(r.body)["resourceids"].get<std::vector<std::string>>();
}

// Reads the label on the value column, field 1. A set hides duplicates, so tests that must rule
// out a doubled frame check Frames.size() as well.
std::set<std::string> resourceNames(const sdk::backend::DataResponse& r) {
  std::set<std::string> out;
  for (const auto& f : r.Frames) out.insert(f->Fields.at(1)->Labels->at("resourceName"));
  return out;
}

// Splits the fake server's request log by route: the regional batch and the resource manager's
// fallback. Together with MetricsRequests(), a test can show which route answered and that the
// others stayed silent.
class BatchExecutorTest : public MetricsExecutorTest {
 protected:
  std::vector<fakeazure::RecordedRequest> BatchRequests() const { return server_->RequestsTo(kBatchPath); }
  std::vector<fakeazure::RecordedRequest> ARMBatchRequests() const { return server_->RequestsTo("/batch"); }
};

// Batches are cut at 50 IDs, so 120 resources give 50 + 50 + 20. The test checks the merged frames
// first, then the requests as the server recorded them.
TEST_F(BatchExecutorTest, OneHundredTwentyResourcesTakeThreeRegionalBatches) {
  auto resp = RunBatch({metricsQuery("A", vms(120), "Percentage CPU", kRegion)});
  const auto& a = resp.Responses.at("A");
  ASSERT_FALSE(a.Error) << a.Error.Message();
  ASSERT_EQ(a.Frames.size(), 120u);
  EXPECT_EQ(resourceNames(a).size(), 120u);
  const auto& first = *a.Frames.front();
  EXPECT_EQ(first.RefID, "A");
  EXPECT_EQ(first.Fields[1]->Config->DisplayName, "vm-0000 Percentage CPU");
  EXPECT_EQ(first.Fields[1]->Config->Unit, "percent");
  // The series climbs by 1.5 a step, and the fourth point, which would be 26, has no number. It
  // must stay in the column as a null: dropping it would shift the later values against their
  // times.
  EXPECT_EQ(test::valuesOf(*first.Fields[1]),
            (std::vector<std::optional<double>>{21.5, 23, 24.5, std::nullopt, 27.5, 29}));
  ASSERT_EQ(first.Fields[0]->Config->Links.size(), 1u);

  auto sent = BatchRequests();
  ASSERT_EQ(sent.size(), 3u);
  // Batches run side by side, so their order of arrival is not fixed; a multiset compares the
  // sizes without it.
  std::multiset<size_t> sizes;
  std::vector<std::string> all;
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.header.Get("Host").starts_with("westeurope.metrics.azure.localhost:")) << r.header.Get("Host");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.Param("api-version"), "2023-10-01");
    EXPECT_EQ(r.Param("metricnames"), "Percentage CPU");
    EXPECT_EQ(r.Param("metricnamespace"), "Microsoft.Compute/virtualMachines");
    EXPECT_EQ(r.Param("starttime"), "2024-05-01T10:00:00Z");
    EXPECT_EQ(r.Param("endtime"), "2024-05-01T10:30:00Z");
    EXPECT_EQ(r.Param("interval"), "PT5M");
    EXPECT_EQ(r.Param("aggregation"), "Average");
    EXPECT_EQ(r.params.count("filter"), 0u);
    EXPECT_EQ(r.params.count("top"), 0u);
    // A token for the metrics data plane, not for the resource manager.
    auto token = server_->entra().Lookup(r.header.Get("Authorization").substr(7));
    // The lookup skipped the first 7 characters of the header, "Bearer ". An unknown token must
    // stop the test here, since the next line dereferences it.
    ASSERT_TRUE(token);
    EXPECT_EQ(token->scope, server_->ServiceURL("metrics") + "/.default");
    auto ids = resourceIDsOf(r);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    sizes.insert(ids.size());
    all.insert(all.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(sizes, (std::multiset<size_t>{20, 50, 50}));
  std::sort(all.begin(), all.end());
  // 120 IDs sent and 120 distinct names answered: together they show that no resource was asked
  // for twice.
  EXPECT_EQ(all.size(), 120u);
  EXPECT_EQ(all.front(), lower(vmURI("vm-0000")));
  EXPECT_TRUE(MetricsRequests().empty());
  EXPECT_TRUE(ARMBatchRequests().empty());
  // The count of 1 also needs RequestsTo to match whole paths: the three batch paths begin with
  // this one and would make it 4.
  EXPECT_EQ(server_->RequestsTo(std::string("/subscriptions/") + kSub).size(), 1u);  // the display name, once
}

TEST_F(BatchExecutorTest, NeverMoreThanTenBatchesInFlight) {
  // 1,250 resources: 25 batches. The fake holds every batch request until
  // ten are in flight, so the client's gate is what keeps the count there.
  server_->batch().HoldUntilInFlight(10, 2s);
  auto resp = RunBatch({metricsQuery("A", vms(1250), "Percentage CPU", kRegion)});
  const auto& a = resp.Responses.at("A");
  ASSERT_FALSE(a.Error) << a.Error.Message();
  EXPECT_EQ(a.Frames.size(), 1250u);
  EXPECT_EQ(server_->batch().BatchRequests(), 25);
  // Equality tests both sides of the gate: 11 would mean that it let one too many through, 9 that
  // batches were held back without need.
  EXPECT_EQ(server_->batch().MaxInFlight(), 10);
}

// A asks for vm-0000 to vm-0002 and B for vm-0001 and vm-0002, with equal parameters but different
// aliases. The alias plays no part in grouping, so one request with the union of three IDs serves
// both, and its answer is dealt out again per query.
TEST_F(BatchExecutorTest, QueriesSharingABatchKeepTheirOwnLegends) {
  auto a = metricsQuery("A", vms(3), "Percentage CPU", kRegion);
  auto b = metricsQuery("B", vms(2, 1), "Percentage CPU", R"({"region":"westeurope","alias":"B: {{resourcename}}"})");
  auto resp = RunBatch({a, b});
  ASSERT_EQ(BatchRequests().size(), 1u);
  EXPECT_EQ(resourceIDsOf(BatchRequests()[0]).size(), 3u);
  const auto& ra = resp.Responses.at("A");
  const auto& rb = resp.Responses.at("B");
  ASSERT_EQ(ra.Frames.size(), 3u);
  ASSERT_EQ(rb.Frames.size(), 2u);
  EXPECT_EQ(ra.Frames[1]->Fields[1]->Config->DisplayName, "vm-0001 Percentage CPU");
  EXPECT_EQ(rb.Frames[0]->Fields[1]->Config->DisplayName, "B: vm-0001");
  EXPECT_EQ(rb.Frames[1]->Fields[1]->Config->DisplayName, "B: vm-0002");
  for (const auto& f : rb.Frames) EXPECT_EQ(f->RefID, "B");
}

// A resource's own region wins over the query's, and with neither the request goes to the "global"
// host. So vm-a goes to northeurope, vm-b and vm-c share westeurope, and vm-d goes to global:
// three requests for four resources.
TEST_F(BatchExecutorTest, RegionsChooseTheirHosts) {
  json d = json::parse(metricsQuery("A", {"vm-a", "vm-b", "vm-c"}, "Percentage CPU", kRegion).JSON);
  d["azureMonitor"]["resources"][0]["region"] = "NorthEurope";
  auto a = metricsQuery("A", {}, "Percentage CPU");
  a.JSON = d.dump();
  auto c = metricsQuery("C", {"vm-d"}, "Percentage CPU");  // no region anywhere
  auto resp = RunBatch({a, c});
  std::multiset<std::string> hosts;
  for (const auto& r : BatchRequests()) {
    const std::string host = r.header.Get("Host");
    hosts.insert(host.substr(0, host.find(':')));
  }
  // A multiset keeps repeats, so a second westeurope request for vm-c would show up here. The
  // region given as "NorthEurope" must reach the host name in lower case.
  EXPECT_EQ(hosts, (std::multiset<std::string>{"northeurope.metrics.azure.localhost", "westeurope.metrics.azure.localhost",
                                               "global.metrics.azure.localhost"}));
  EXPECT_EQ(resp.Responses.at("A").Frames.size(), 3u);
  EXPECT_EQ(resp.Responses.at("C").Frames.size(), 1u);
}

TEST_F(BatchExecutorTest, AnswersMatchResourceIDsInAnyLetterCase) {
  // The client sends lower-case IDs, so answers in capitals equal neither the sent text nor the
  // query's own spelling; matching has to fold the case.
  server_->batch().SetAnswerIDsInUpperCase(true);
  auto resp = RunBatch({metricsQuery("A", vms(3), "Percentage CPU", kRegion)});
  const auto& a = resp.Responses.at("A");
  EXPECT_FALSE(a.Error);
  // The label takes its spelling from the ID in the answer, hence the capitals.
  EXPECT_EQ(resourceNames(a), (std::set<std::string>{"VM-0000", "VM-0001", "VM-0002"}));
  EXPECT_TRUE(sink_->Messages("batch response contained a resource ID not present in any query; skipping").empty());
}

// A and B share one batch, and only A asked for vm-0001. The error code sits inside the answer, so
// A ends with two frames and an error at the same time, while B, which wants vm-0000 alone, sees
// nothing of it.
TEST_F(BatchExecutorTest, PerMetricErrorCodesFailOnlyTheirQueries) {
  server_->batch().SetErrorCode(lower(vmURI("vm-0001")), "ResourceNotFound");
  auto resp = RunBatch({metricsQuery("A", vms(3), "Percentage CPU", kRegion),
                        metricsQuery("B", vms(1), "Percentage CPU", kRegion)});
  const auto& a = resp.Responses.at("A");
  EXPECT_EQ(resourceNames(a), (std::set<std::string>{"vm-0000", "vm-0002"}));
  ASSERT_TRUE(a.Error);
  EXPECT_EQ(a.Error.Message(),
            "metric \"Percentage CPU\" for resource \"" + lower(vmURI("vm-0001")) + "\": ResourceNotFound");
  EXPECT_FALSE(resp.Responses.at("B").Error);
  EXPECT_EQ(resp.Responses.at("B").Frames.size(), 1u);
  EXPECT_TRUE(ARMBatchRequests().empty());
}

// When the regional endpoint is throttled, overloaded or cut off, the resource manager may still
// be able to answer, so the client asks there. A 403 or 400 is final: the query gets the error and
// no second request goes out.
TEST_F(BatchExecutorTest, RetryableFailuresFallBackToTheResourceManagerBatch) {
  using K = fakeazure::Fault::Kind;
  // `status` is the number expected in the log line, 0 when no HTTP answer came. Where there is no
  // fallback, `error_prefix` is compared with the whole message, not just its start.
  struct Case {
    std::string name;
    fakeazure::Fault fault;
    bool falls_back;
    int status;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"throttled", {.status = 429, .body = R"({"error":{"code":"TooManyRequests"}})"}, true, 429, ""},
      {"unavailable", {.status = 503, .body = "busy"}, true, 503, ""},
      {"connection reset", {.kind = K::kReset, .times = 2}, true, 0, ""},
      {"forbidden", {.status = 403, .body = R"({"error":{"code":"AuthorizationFailed"}})"}, false, 403,
       "request failed, status: 403 Forbidden, body: {\"error\":{\"code\":\"AuthorizationFailed\"}}"},
      {"bad request", {.status = 400, .body = "no"}, false, 400, "request failed, status: 400 Bad Request, body: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and log capture live through all the rounds. Without the clearing, an earlier fault
    // could answer this round, and the counts of log lines and requests below would add up.
    server_->ClearScripts();
    server_->ClearRequests();
    sink_->Clear();
    server_->Script(kBatchPath, c.fault);
    auto resp = RunBatch({metricsQuery("A", vms(3), "Percentage CPU", kRegion)});
    const auto& a = resp.Responses.at("A");
    auto arm = ARMBatchRequests();
    if (!c.falls_back) {
      ASSERT_TRUE(a.Error);
      EXPECT_EQ(a.Error.Message(), c.error_prefix);
      EXPECT_TRUE(a.Frames.empty());
      EXPECT_TRUE(arm.empty());
      continue;
    }
    EXPECT_FALSE(a.Error) << a.Error.Message();
    EXPECT_EQ(resourceNames(a), (std::set<std::string>{"vm-0000", "vm-0001", "vm-0002"}));
    EXPECT_EQ(a.Frames[0]->Fields[1]->Config->DisplayName, "vm-0000 Percentage CPU");
    auto line = sink_->Messages("metrics batch failed with a retryable error; falling back to ARM /batch");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["statusCode"], c.status);
    EXPECT_EQ(line[0]["numResources"], 3);
    ASSERT_EQ(arm.size(), 1u);
    EXPECT_EQ(arm[0].Param("api-version"), "2020-06-01");
    EXPECT_TRUE(arm[0].header.Get("Authorization").starts_with("Bearer "));
    // Compared as raw text because the parsed form below no longer shows the order of the keys.
    // Sub-requests are named by ref ID and a running index.
    EXPECT_TRUE(arm[0].body.starts_with(R"({"requests":[{"httpMethod":"GET","name":"A-0","url":")")) << arm[0].body;
    json body = json::parse(arm[0].body);
    ASSERT_EQ(body["requests"].size(), 3u);
    // The sub-request's URL has no scheme or host. Parameters are sorted by name, start and end
    // are joined by a slash into one timespan, and the resource ID keeps the spelling of vmURI
    // instead of the lower-case form sent to the regional batch.
    EXPECT_EQ(body["requests"][0]["url"], vmURI("vm-0000") +
                                "/providers/microsoft.insights/metrics?aggregation=Average&api-version=2021-05-01&"
                                "interval=PT5M&metricnames=Percentage+CPU&"
                                "metricnamespace=Microsoft.Compute%2FvirtualMachines&region=westeurope&"
                                "timespan=2024-05-01T10%3A00%3A00Z%2F2024-05-01T10%3A30%3A00Z");
    EXPECT_TRUE(MetricsRequests().empty());
  }
}

// The 45 resources fit one regional batch, but the resource manager's batch takes them as 20 + 20
// + 5.
TEST_F(BatchExecutorTest, FallbackSendsChunksOfTwenty) {
  server_->Script(kBatchPath, {.status = 503, .body = "busy"});
  auto resp = RunBatch({metricsQuery("A", vms(45), "Percentage CPU", kRegion)});
  const auto& a = resp.Responses.at("A");
  EXPECT_FALSE(a.Error) << a.Error.Message();
  EXPECT_EQ(a.Frames.size(), 45u);
  auto arm = ARMBatchRequests();
  ASSERT_EQ(arm.size(), 3u);
  // Plain vectors, unlike the multiset used for the regional batches: the chunks must arrive in
  // order, so sizes and names are compared by position.
  std::vector<size_t> sizes;
  std::vector<std::string> names;
  for (const auto& r : arm) {
    json body = json::parse(r.body);
    sizes.push_back(body["requests"].size());
    for (const auto& sub : body["requests"]) names.push_back(sub["name"]);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  ASSERT_EQ(names.size(), 45u);
  // The index runs on across the chunks: the second starts at A-20, not at A-0 again.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], "A-" + std::to_string(i));
}

// Three failed batches of two queries that share resources, listed out of
// order: every resource-manager batch request and every frame, compared with
// the recorded transcript of the same call.
TEST_F(BatchExecutorTest, FallbackOfSeveralBatchesSendsTheRecordedRequests) {
  server_->Script(kBatchPath, {.status = 429, .body = R"({"error":{"code":"TooManyRequests"}})"});
  std::vector<std::string> a_vms;
  // Since 7 and 120 share no factor, i * 7 % 120 hits every number from 0 to 119 once, but out of
  // order: 0, 7, 14 and so on to 119, then 6, 13.
  for (int i = 0; i < 120; ++i) a_vms.push_back(vms(1, i * 7 % 120).front());
  // B wants vm-0040 to vm-0089, which A wants too. Sorted batches of 50 end after vm-0049 and
  // vm-0099, so B's resources straddle the first two.
  auto b_vms = vms(50, 40);
  std::reverse(b_vms.begin(), b_vms.end());
  // After the reversal index 3 holds vm-0086, which becomes VM-0086.
  b_vms[3] = "VM-0" + b_vms[3].substr(4);  // the same machine in capitals
  auto resp = RunBatch({metricsQuery("A", a_vms, "Percentage CPU", kRegion),
                        metricsQuery("B", b_vms, "Percentage CPU", R"({"region":"westeurope","alias":"B {{resourcename}}"})")});
  ASSERT_EQ(BatchRequests().size(), 3u);

  json got = {{"requests", json::array()}, {"frames", json::object()}};
  for (const auto& r : ARMBatchRequests()) got["requests"].push_back(json::parse(r.body));
  for (const std::string ref_id : {"A", "B"}) {
    const auto& entry = resp.Responses.at(ref_id);
    EXPECT_FALSE(entry.Error) << entry.Error.Message();
    // The reference points at the array stored inside `got`, so the frames pushed below land
    // there.
    json& frames = got["frames"][ref_id] = json::array();
    for (const auto& f : entry.Frames) {
      json values = json::array();
      for (const auto& v : test::valuesOf(*f->Fields.at(1))) values.push_back(v ? json(*v) : json());
      frames.push_back({f->Fields.at(1)->Labels->at("resourceName"), f->Fields.at(1)->Config->DisplayName, values});
    }
  }
  auto want = fakeazure::Server::Fixture("batch/fallback_three_batches.json");
  ASSERT_TRUE(want) << want.error().Message();
  // Both sides are parsed and dumped anew, so spacing and key order in the fixture do not count.
  // With one value a line, gtest can print a mismatch line by line.
  EXPECT_EQ(got.dump(1), json::parse(*want).dump(1));
}

// Two queries for the same two VMs need two sub-requests, not four. They are named after the first
// query that asked, and the answers go to both queries under their own legends. A 500 starts the
// fallback as well.
TEST_F(BatchExecutorTest, QueriesAskingForOneResourceShareItsSubRequest) {
  server_->Script(kBatchPath, {.status = 500, .body = "down"});
  auto resp = RunBatch({metricsQuery("A", vms(2), "Percentage CPU", kRegion),
                        metricsQuery("B", vms(2), "Percentage CPU", R"({"region":"westeurope","alias":"B {{resourcename}}"})")});
  auto arm = ARMBatchRequests();
  ASSERT_EQ(arm.size(), 1u);
  json body = json::parse(arm[0].body);
  ASSERT_EQ(body["requests"].size(), 2u);
  EXPECT_EQ(body["requests"][0]["name"], "A-0");
  EXPECT_EQ(body["requests"][1]["name"], "A-1");
  ASSERT_EQ(resp.Responses.at("A").Frames.size(), 2u);
  ASSERT_EQ(resp.Responses.at("B").Frames.size(), 2u);
  EXPECT_EQ(resp.Responses.at("A").Frames[0]->Fields[1]->Config->DisplayName, "vm-0000 Percentage CPU");
  EXPECT_EQ(resp.Responses.at("B").Frames[0]->Fields[1]->Config->DisplayName, "B vm-0000");
}

TEST_F(BatchExecutorTest, FallbackFailuresStayWithTheirQueries) {
  struct Case {
    std::string name;
    int resources;
    // A function and not a plain fault: the failures are set through different calls, and they
    // must be set after the round's clearing.
    std::function<void()> script;
    size_t want_frames;
    std::string want_error;
  };
  const std::string not_found = R"({"error":{"code":"ResourceNotFound","message":"vm-0001 is gone"}})";
  // The expected frames are what remains: 3 - 1 = 2 when one sub-request fails, none when the
  // whole request gives no answer, and 45 - 20 = 25 when the first chunk fails and the other two
  // go on.
  const std::vector<Case> cases = {
      {"a sub-request fails", 3,
       [&] { server_->batch().SetSubResponse("/vm-0001/", 404, not_found); }, 2,
       "fallback query \"A\" failed (status 404): " + not_found},
      {"the endpoint answers 202", 3,
       [&] { server_->Script("/batch", {.status = 202, .body = ""}); }, 0,
       "ARM batch returned 202 Accepted (async); async polling is not implemented"},
      {"one chunk of three fails", 45,
       [&] { server_->Script("/batch", {.status = 500, .body = "down", .times = 1}); }, 25,
       "request failed, status: 500 Internal Server Error, body: down"},
      {"a sub-response that is no metrics answer", 3,
       [&] { server_->batch().SetSubResponse("/vm-0002/", 200, R"({"value":{}})"); }, 2,
       "failed to parse fallback response for \"A\": failed to decode the metrics response: value: found an "
       "object, want a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearScripts();
    server_->ClearRequests();
    // Sub-responses of an earlier case, such as the 404 for vm-0001, must not leak into this one.
    server_->batch().ClearSwitches();
    server_->Script(kBatchPath, {.status = 429, .body = "{}"});
    c.script();
    auto resp = RunBatch({metricsQuery("A", vms(c.resources), "Percentage CPU", kRegion)});
    const auto& a = resp.Responses.at("A");
    EXPECT_EQ(a.Frames.size(), c.want_frames);
    ASSERT_TRUE(a.Error);
    EXPECT_EQ(a.Error.Message(), c.want_error);
  }
}

TEST_F(BatchExecutorTest, AnswersLongerThan32MiBAreCut) {
  // This is 1024 bytes more than the 32 MiB, 33,554,432 bytes, that a batch request allows for its
  // answer. A and B share the batch, so the cut answer fails both.
  server_->batch().SetAnswerPadding((32u << 20) + 1024);
  auto resp = RunBatch({metricsQuery("A", vms(2), "Percentage CPU", kRegion),
                        metricsQuery("B", vms(1), "Percentage CPU", kRegion)});
  for (const char* ref : {"A", "B"}) {
    const auto& r = resp.Responses.at(ref);
    ASSERT_TRUE(r.Error) << ref;
    EXPECT_TRUE(r.Error.Message().starts_with("failed to unmarshal batch response: ")) << r.Error.Message();
    EXPECT_NE(r.Error.Message().find("too large"), std::string::npos) << r.Error.Message();
    EXPECT_TRUE(r.Frames.empty());
  }
  EXPECT_TRUE(ARMBatchRequests().empty());  // status 200: no fallback
}

// A body cut by the host's limit is no broken answer: the query says which
// limit stopped it, whichever of the three routes read it.
TEST_F(BatchExecutorTest, TheHostsResponseLimitIsReportedAsItself) {
  const std::string limit_error = "error: http: response body too large, response limit is set to: 4096";
  // 8192 bytes are twice the host's limit and far below the batch's own 32 MiB, so the host's
  // limit is the one that strikes.
  const fakeazure::Fault oversized{.kind = fakeazure::Fault::Kind::kOversized, .status = 200, .size = 8192};
  struct Case {
    std::string name;
    bool batch;
    std::vector<std::pair<std::string, fakeazure::Fault>> scripts;
    std::string want_error;
  };
  // The limit's text is the same on the three routes; the two batch routes put in front which body
  // they were reading. The last case needs two scripts: the 429 sends the client on to /batch,
  // where the oversized body waits.
  const std::vector<Case> cases = {
      {"resource manager metrics", false, {{vmURI("vm-0000") + "/providers/microsoft.insights/metrics", oversized}},
       limit_error},
      {"regional batch", true, {{kBatchPath, oversized}}, "failed to read batch response body: " + limit_error},
      {"resource manager batch",
       true,
       {{kBatchPath, {.status = 429, .body = "{}"}}, {"/batch", oversized}},
       "failed to read ARM batch response body: " + limit_error},
  };
  host_config_["KV_RESPONSE_LIMIT"] = "4096";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearScripts();
    for (const auto& [path, fault] : c.scripts) server_->Script(path, fault);
    // The plain route gets one resource, since its script covers the path of vm-0000 alone.
    const auto query = metricsQuery("A", vms(c.batch ? 2 : 1), "Percentage CPU", c.batch ? kRegion : "");
    sdk::backend::QueryDataResponse resp;
    if (c.batch) {
      resp = RunBatch({query});
    } else {
      auto r = Run({query});
      ASSERT_TRUE(r) << r.error().Message();
      resp = std::move(*r);
    }
    const auto& a = resp.Responses.at("A");
    ASSERT_TRUE(a.Error);
    EXPECT_EQ(a.Error.Message(), c.want_error);
    EXPECT_TRUE(a.Frames.empty());
  }
}

// Four queries in one call go four ways: a custom namespace to the resource manager, a guest-OS
// namespace to a refusal, broken JSON to an error of its own, and B to the batch. A failure in one
// must not cost the others their answers.
TEST_F(BatchExecutorTest, QueriesTheBatchCannotServeTakeTheResourceManager) {
  auto custom = metricsQuery("A", {"vm-web-01", "vm-web-02"}, "Percentage CPU",
                             R"({"region":"westeurope","customNamespace":"Custom/Ns"})");
  // A guest-OS namespace is no resource type: the resource manager's
  // builder refuses it, and the batch never sees it.
  auto guest = metricsQuery("G", {"vm-web-01"}, "Percentage CPU", R"({"metricNamespace":"Azure.VM.Linux.GuestMetrics"})");
  auto bad = metricsQuery("X", {"vm-web-01"}, "Percentage CPU");
  bad.JSON = "{";
  auto resp = RunBatch({custom, guest, bad, metricsQuery("B", vms(2), "Percentage CPU", kRegion)});
  // A split per resource: two resource-manager requests.
  auto arm = MetricsRequests();
  ASSERT_EQ(arm.size(), 2u);
  for (const auto& r : arm) EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(arm[0].Param("metricnamespace"), "Custom/Ns");
  EXPECT_FALSE(resp.Responses.at("A").Error) << resp.Responses.at("A").Error.Message();
  EXPECT_EQ(resp.Responses.at("A").Frames.size(), 4u);
  ASSERT_TRUE(resp.Responses.at("G").Error);
  EXPECT_EQ(resp.Responses.at("G").Error.Message(), "metricNamespace is not in the correct format");
  EXPECT_TRUE(resp.Responses.at("X").Error);
  // B alone reaches the batch: had A or G slipped in, there would be a second request or more than
  // two IDs.
  ASSERT_EQ(BatchRequests().size(), 1u);
  EXPECT_EQ(resourceIDsOf(BatchRequests()[0]).size(), 2u);
  EXPECT_EQ(resp.Responses.at("B").Frames.size(), 2u);
}

}  // namespace
}  // namespace kv::azmon::metrics
