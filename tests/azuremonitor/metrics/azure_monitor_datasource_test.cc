// The metrics executor against fakeazure: what Azure receives, the frames of
// its answers, failures and their sources, routing, and the subscription
// display-name cache.
#include "azuremonitor/metrics/azure_monitor_datasource.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "azuremonitor/route_names.h"
#include "base/format.h"
#include "base/url_values.h"
#include "fakeazure/entra.h"
#include "fakeazure/metrics_batch.h"
#include "fakeazure/resource_manager.h"
#include "fakeazure/server.h"
#include "metrics_executor_fixture.h"
#include "sdk/backend/error_source.h"
#include "sdk/data/frame.h"
#include "sdk/httpclient/transport.h"
#include "tests/support/memory_span_exporter.h"
#include "tests/support/response_recorder.h"

namespace kv::azmon::metrics {
namespace {

using namespace std::chrono_literals;
namespace http = sdk::httpclient;
namespace data = sdk::data;
namespace backend = sdk::backend;
using test::kClient;
using test::kSub;
using test::kSubName;
using test::metricsQuery;
using test::MetricsExecutorTest;
using test::valuesOf;
using test::vmURI;

// The number of resources decides the shape of the request. One virtual machine is addressed by
// its own URI with GET, and its dimension filter travels in the $filter parameter. Two are asked
// for in one POST on the subscription path, with the resource IDs joined by "or" in a JSON body
// and no $filter. Both cases run on the same executor, so the display name fetched for the first
// is still cached for the second.
TEST_F(MetricsExecutorTest, SingleAndMultipleResourcesAsAzureReceivesThem) {
  struct Case {
    std::string name;
    backend::DataQuery query;
    std::string method, path, filter_param, body_filter;
    // This list and labels, legends and values run in parallel, with entry i describing frame i. A
    // case split by a dimension therefore repeats its resource name, as the LUN case does for its
    // two frames.
    std::vector<std::string> resource_names;
    std::vector<std::map<std::string, std::string>> labels;
    std::string unit;
    std::vector<std::string> legends;
    std::vector<std::vector<std::optional<double>>> values;
  };
  const std::vector<Case> cases = {
      {"one VM split by LUN",
       metricsQuery("A", {"vm-web-01"}, "Data Disk Read Bytes/sec",
                    R"j({"dimensionFilters":[{"dimension":"LUN","operator":"eq","filters":["0","1"]}],
                        "alias":"{{resourcename}} LUN {{ lun }} ({{subscription}})"})j"),
       "GET", vmURI("vm-web-01") + "/providers/microsoft.insights/metrics", "LUN eq '0' or LUN eq '1'", "",
       {"vm-web-01", "vm-web-01"},
       {{{"LUN", "0"}, {"resourceName", "vm-web-01"}}, {{"LUN", "1"}, {"resourceName", "vm-web-01"}}},
       "Bps",
       {"vm-web-01 LUN 0 (Korvane Demo Production)", "vm-web-01 LUN 1 (Korvane Demo Production)"},
       {{524288, 557056, std::nullopt, 622592, 655360, 688128}, {1048576, 1081344, 1114112, 1146880, 1179648, 1212416}}},
      {"two VMs in one request",
       metricsQuery("B", {"vm-web-01", "vm-web-02"}, "Percentage CPU",
                    R"({"alias":"{{ resourceGroup }}/{{resourcename}} {{metric}}"})"),
       "POST", std::string("/subscriptions/") + kSub + "/providers/microsoft.insights/metrics", "",
       "Microsoft.ResourceId eq '" + vmURI("vm-web-01") + "' or Microsoft.ResourceId eq '" + vmURI("vm-web-02") + "'",
       {"vm-web-01", "vm-web-02"},
       {{{"resourceName", "vm-web-01"}}, {{"resourceName", "vm-web-02"}}},
       "percent",
       {"rg-demo/vm-web-01 Percentage CPU", "rg-demo/vm-web-02 Percentage CPU"},
       {{10, 11.5, 13, 14.5, std::nullopt, 17.5}, {std::nullopt, 31.5, 33, 34.5, 36, std::nullopt}}},
  };
  // Collected across both cases, because ClearRequests at the start of each round would otherwise
  // discard the look-up sent in an earlier one.
  std::vector<fakeazure::RecordedRequest> lookups;
  for (const auto& c : cases) {
    server_->ClearRequests();
    auto resp = Run({c.query});
    for (auto& r : server_->RequestsTo(std::string("/subscriptions/") + kSub)) lookups.push_back(r);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    const backend::DataResponse& r = resp->Responses.at(c.query.RefID);
    ASSERT_FALSE(r.Error) << c.name << ": " << r.Error.Message();

    // The size is asserted, not just expected, because the checks below index sent[0].
    auto sent = MetricsRequests();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].method, c.method) << c.name;
    EXPECT_EQ(sent[0].path, c.path) << c.name;
    EXPECT_EQ(sent[0].Param("api-version"), "2021-05-01") << c.name;
    EXPECT_EQ(sent[0].Param("metricnames"), nlohmann::json::parse(c.query.JSON)["azureMonitor"]["metricName"]);
    EXPECT_EQ(sent[0].Param("aggregation"), "Average") << c.name;
    EXPECT_EQ(sent[0].Param("interval"), "PT5M") << c.name;
    // Thirty minutes at a five-minute grain make six slots, which is why each expected series has
    // six entries. A slot without a number must come back as an empty value in its place, not be
    // dropped, or the later values would shift to earlier times.
    EXPECT_EQ(sent[0].Param("timespan"), "2024-05-01T10:00:00Z/2024-05-01T10:30:00Z") << c.name;
    EXPECT_EQ(sent[0].Param("$filter"), c.filter_param) << c.name;
    // Param gives an empty string for an absent parameter too, so the count is what proves that
    // the POST sends no $filter at all rather than an empty one.
    EXPECT_EQ(sent[0].params.count("$filter"), c.filter_param.empty() ? 0u : 1u) << c.name;
    if (c.body_filter.empty()) {
      EXPECT_EQ(sent[0].body, "") << c.name;
    } else {
      // The comparison is on bytes: the body must be the compact JSON object with the single key
      // filter, without added spaces or further keys.
      EXPECT_EQ(sent[0].body, nlohmann::json({{"filter", c.body_filter}}).dump()) << c.name;
    }
    EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json") << c.name;
    const std::string auth = sent[0].header.Get("Authorization");
    ASSERT_TRUE(auth.starts_with("Bearer ")) << c.name;
    // The prefix "Bearer " is seven characters, so substr(7) leaves the bare token. Looking it up
    // in the fake token service ties the request to the client ID the token was issued for, which
    // checking the header's form alone would not do.
    auto token = server_->entra().Lookup(auth.substr(7));
    ASSERT_TRUE(token) << c.name;
    EXPECT_EQ(token->client_id, kClient);

    // Stops the test on a wrong frame count, since the loop uses i to index the expected lists.
    ASSERT_EQ(r.Frames.size(), c.labels.size()) << c.name;
    for (size_t i = 0; i < r.Frames.size(); ++i) {
      const data::Frame& f = *r.Frames[i];
      EXPECT_EQ(f.RefID, c.query.RefID);
      // Field 1 holds the numbers with their labels, unit and legend. Field 0 carries the link to
      // the portal, checked further down.
      const data::Field& v = *f.Fields.at(1);
      // Copied into a std::map so that the comparison does not depend on the container type or the
      // order in which the labels are stored.
      EXPECT_EQ((std::map<std::string, std::string>(v.Labels->begin(), v.Labels->end())), c.labels[i]) << c.name;
      EXPECT_EQ(v.Config->Unit, c.unit) << c.name;
      EXPECT_EQ(v.Config->DisplayName, c.legends[i]) << c.name;
      EXPECT_EQ(valuesOf(v), c.values[i]) << c.name;
      ASSERT_EQ(f.Fields[0]->Config->Links.size(), 1u);
      const std::string& link = f.Fields[0]->Config->Links[0].URL;
      EXPECT_TRUE(link.starts_with(server_->ServiceURL("portal") + "/#blade/")) << link;
      // Each frame must link to its own resource: in the two-machine case frame 0 needs vm-web-01
      // and frame 1 vm-web-02, so a link built once for the whole answer would fail.
      EXPECT_NE(link.find(base::QueryEscape(c.resource_names[i])), std::string::npos) << link;
    }
  }
  // The display name was looked up once, with its own API version.
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].Param("api-version"), "2022-12-01");
  EXPECT_TRUE(lookups[0].header.Get("Authorization").starts_with("Bearer "));

  // The log is not cleared between the cases, so the two runs leave two lines. The count in
  // numQueries is of queries, not resources.
  auto routed = sink_->Messages("routing metrics queries to the ARM control-plane API");
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0]["@level"], "debug");
  EXPECT_EQ(routed[0]["api"], "arm");
  EXPECT_EQ(routed[0]["endpoint"], info_.Services.at(kAzureMonitor).URL);
  EXPECT_EQ(routed[0]["numQueries"], 1);
}

// With a provider that records, the query's span carries what was asked.
TEST_F(MetricsExecutorTest, RecordedQuerySpanCarriesTheRequest) {
  auto recorder = std::make_shared<kv::test::MemorySpanExporter>();
  sdk::tracing::ProviderOptions po;
  po.processors.push_back(std::make_shared<sdk::tracing::SimpleSpanProcessor>(recorder));
  // The provider is process-wide and has to be in place before the query runs, or its span would
  // not reach the recorder.
  sdk::tracing::SetTracerProvider(std::make_shared<sdk::tracing::TracerProvider>(po));
  auto resp = Run({metricsQuery("A", {"vm-web-01"}, "Percentage CPU")});
  // Put back before the first assertion, because a failed ASSERT returns from the test at once and
  // would leave later tests recording into this exporter.
  sdk::tracing::SetTracerProvider(sdk::tracing::TracerProvider::NoOp());
  ASSERT_TRUE(resp) << resp.error().Message();

  // Kept in a local because span is an iterator into this list and the attribute pointers below
  // refer to data inside it.
  const auto spans = recorder->Spans();
  const auto span = std::find_if(spans.begin(), spans.end(), [](const auto& s) { return s.name == "azuremonitor query"; });
  ASSERT_NE(span, spans.end());
  const auto* target = sdk::tracing::FindAttribute(span->attributes, "target");
  ASSERT_NE(target, nullptr);
  const auto& text = std::get<std::string>(*target);
  // The target is the encoded query string, so the space in "Percentage CPU" appears as a plus
  // sign.
  EXPECT_TRUE(text.starts_with("aggregation=")) << text;
  EXPECT_NE(text.find("metricnames=Percentage+CPU"), std::string::npos) << text;
  const auto* ns = sdk::tracing::FindAttribute(span->attributes, "namespace");
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(std::get<std::string>(*ns), "org-1");
  const auto* id = sdk::tracing::FindAttribute(span->attributes, "datasource_id");
  ASSERT_NE(id, nullptr);
  // std::get throws when the variant holds another type, so this line also fixes the attribute as
  // a 64-bit integer rather than text. The values 7 and org-1 are the same ones that go into the
  // subscription cache key.
  EXPECT_EQ(std::get<int64_t>(*id), 7);
  // Only the presence of the time bounds is checked, not their format.
  for (const char* key : {"from", "until"}) EXPECT_NE(sdk::tracing::FindAttribute(span->attributes, key), nullptr) << key;
}

TEST_F(MetricsExecutorTest, EmptyValueGivesNoFramesAndNoError) {
  auto resp = Run({metricsQuery("A", {"vm-web-01"}, "Empty")});
  ASSERT_TRUE(resp) << resp.error().Message();
  // The query must still have an entry in the answer even without data: at() throws if the RefID
  // is missing.
  const backend::DataResponse& r = resp->Responses.at("A");
  EXPECT_FALSE(r.Error) << r.Error.Message();
  EXPECT_TRUE(r.Frames.empty());
}

// Two single-resource queries run in one call and a fault is scripted for a path that A depends
// on. A has to fail inside its own response while the call as a whole succeeds.
TEST_F(MetricsExecutorTest, FailuresStayWithTheirQueryAndCarryTheirSource) {
  const std::string path_a = vmURI("vm-web-01") + "/providers/microsoft.insights/metrics";
  // Unlike path_a, this path serves both queries, since both machines are in the same
  // subscription. A fault here is not confined to A.
  const std::string lookup = std::string("/subscriptions/") + kSub;
  struct Case {
    std::string name;
    std::string path;
    fakeazure::Fault fault;
    // An empty prefix matches any message. It is used where the connection breaks and only the
    // error's source is checked.
    std::string want_prefix;
    ErrorSource source;
  };
  using K = fakeazure::Fault::Kind;
  const std::string azure_error = R"({"error":{"code":"ResourceNotFound","message":"vm-web-01 was not found"}})";
  // Error statuses count as downstream, except 413, which is charged to the plugin because its own
  // request was too large. An answer that arrives whole but cannot be decoded gets no source,
  // whereas one cut off in transit is a downstream failure.
  const std::vector<Case> cases = {
      {"not found", path_a, {.status = 404, .body = azure_error},
       "request failed, status: 404 Not Found, body: " + azure_error, ErrorSource::kDownstream},
      {"throttled", path_a, {.status = 429, .body = "{}"}, "request failed, status: 429 Too Many Requests",
       ErrorSource::kDownstream},
      {"server error", path_a, {.status = 503, .body = "busy"}, "request failed, status: 503 Service Unavailable, body: busy",
       ErrorSource::kDownstream},
      {"request too large", path_a, {.status = 413, .body = ""}, "request failed, status: 413", ErrorSource::kPlugin},
      {"bad JSON", path_a, {.kind = K::kBadJSON}, "failed to decode the metrics response: ", ErrorSource::kNone},
      {"wrong shape", path_a, {.status = 200, .body = R"({"value":{"a":1}})"},
       "failed to decode the metrics response: value: found an object, want a list", ErrorSource::kNone},
      {"cut short", path_a, {.kind = K::kTruncated, .body = std::string(R"({"value":[{"timeseries":[)") + std::string(200, ' ') + "]}]}"},
       "", ErrorSource::kDownstream},
      {"connection reset", path_a, {.kind = K::kReset}, "", ErrorSource::kDownstream},
      {"display-name lookup refused", lookup, {.status = 403, .body = "{}"}, "request failed, status: 403 Forbidden",
       ErrorSource::kDownstream},
  };
  for (const auto& c : cases) {
    server_->ClearScripts();
    server_->ClearRequests();
    // Rounds in which the display-name look-up succeeds would leave the name in a shared
    // executor's cache. The last case would then be answered from there and never meet its
    // scripted 403.
    executor_ = newExecutor();  // no cached display name
    server_->Script(c.path, c.fault);
    auto resp = Run({metricsQuery("A", {"vm-web-01"}, "Percentage CPU"),
                     metricsQuery("B", {"vm-web-02"}, "Percentage CPU")});
    // The outer result stays good even when a query fails; the error is looked for in the response
    // under the query's RefID.
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    const backend::DataResponse& a = resp->Responses.at("A");
    ASSERT_TRUE(a.Error) << c.name;
    EXPECT_TRUE(a.Frames.empty()) << c.name;
    EXPECT_TRUE(a.Error.Message().starts_with(c.want_prefix)) << c.name << ": " << a.Error.Message();
    EXPECT_EQ(a.ErrorSource, c.source) << c.name << ": " << a.Error.Message();
    // B is checked only when the fault sits on A's metrics path. In the look-up case B needs the
    // same subscription name, so nothing is claimed about it.
    if (c.path == path_a) {
      // The other query of the request is unaffected.
      const backend::DataResponse& b = resp->Responses.at("B");
      EXPECT_FALSE(b.Error) << c.name << ": " << b.Error.Message();
      EXPECT_EQ(b.Frames.size(), 2u) << c.name;
    }
  }
}

// A query that cannot be built is answered under its own RefID and does not stop its neighbour.
// The single metrics request at the end belongs to A, which shows that X was turned away before
// anything was sent for it.
TEST_F(MetricsExecutorTest, BuildErrorsAreAnsweredPerQuery) {
  backend::DataQuery bad;
  bad.RefID = "X";
  bad.JSON = R"({"queryType":"Azure Monitor"})";
  auto resp = Run({bad, metricsQuery("A", {"vm-web-01"}, "Percentage CPU")});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Responses.at("X").Error.Message(),
            "query X: the Azure Monitor metrics query has no azureMonitor object");
  EXPECT_EQ(resp->Responses.at("X").ErrorSource, ErrorSource::kDownstream);
  EXPECT_FALSE(resp->Responses.at("A").Error);
  EXPECT_EQ(MetricsRequests().size(), 1u);
}

// The data source's switch is read first and the feature flag only matters when the switch is on.
// With both on, a missing batch service fails the whole call instead of falling back to the ARM
// endpoint; the fallback is reserved for a flag that is off.
TEST_F(MetricsExecutorTest, BatchSwitchAndFlagChooseTheRoute) {
  struct Case {
    std::string name;
    bool batch_enabled;
    std::optional<bool> flag;  // none: the process's flag client, not configured
    bool drop_batch_service;
    std::string want_log;
    bool call_fails, batch_requests, arm_requests, flag_asked;
  };
  // In the first case the flag is true but the switch is off, so the query must go to ARM without
  // the flag being asked. In the fourth no flag function is supplied, and the query still goes to
  // the batch API.
  const std::vector<Case> cases = {
      {"switch off", false, true, false, "routing metrics queries to the ARM control-plane API", false, false, true,
       false},
      {"switch on, flag off", true, false, false,
       "Azure Monitor datasource has batchAPIEnabled=true but the datasources.azureMonitorBatchAPI feature flag is off; "
       "falling back to the legacy ARM metrics endpoint",
       false, false, true, true},
      {"switch on, flag on", true, true, false, "routing metrics queries to the Batch data-plane API", false, true,
       false, true},
      {"switch on, flags not configured", true, std::nullopt, false,
       "routing metrics queries to the Batch data-plane API", false, true, false, false},
      {"switch on, no batch service", true, true, true,
       "Azure Monitor datasource has batchAPIEnabled=true but no batch metrics service is configured", true, false,
       false, true},
  };
  for (const auto& c : cases) {
    // The log, the request list and the batch counters are separate records and are all reset,
    // because the checks below count what a single round produced.
    sink_->Clear();
    server_->ClearRequests();
    server_->batch().ResetCounts();
    int asked = 0;
    AzureMonitorDatasource::Options o;
    if (c.flag) {
      // The function holds references to asked and c, which live for one round, so an executor
      // built with it may only be run within that round. The next round installs a new executor
      // before it runs.
      o.Flags = [&](const Context&, std::string_view flag, bool def) {
        ++asked;
        EXPECT_EQ(flag, "datasources.azureMonitorBatchAPI");
        // The default passed with the question is true, so a flag client that has no answer leaves
        // the batch API on.
        EXPECT_TRUE(def);
        return *c.flag;
      };
    }
    executor_ = newExecutor(std::move(o));
    // A copy, so that flipping the switch or erasing the batch service does not carry over into
    // later cases or the fixture.
    DatasourceInfo info = info_;
    info.Settings.BatchAPIEnabled = c.batch_enabled;
    if (c.drop_batch_service) info.Services.erase(kAzureMonitorBatchMetrics);
    auto resp = Run({metricsQuery("A", {"vm-web-01"}, "Percentage CPU")}, &info);

    // Tests whether the flag was consulted, not how often, so asking more than once for a call is
    // allowed.
    EXPECT_EQ(asked > 0, c.flag_asked) << c.name;
    EXPECT_EQ(sink_->Messages(c.want_log).size(), 1u) << c.name;
    EXPECT_EQ(!MetricsRequests().empty(), c.arm_requests) << c.name;
    // Has to be an ASSERT: the branches below read either the error or the response, and the wrong
    // one would be invalid to access.
    ASSERT_EQ(!resp, c.call_fails) << c.name;
    if (c.call_fails) {
      EXPECT_EQ(resp.error().Message(),
                "the Azure Monitor metrics batch service is not configured; please validate your Azure cloud "
                "configuration includes the metrics data plane route");
      EXPECT_TRUE(backend::IsDownstreamError(resp.error()));
      continue;
    }
    const backend::DataResponse& a = resp->Responses.at("A");
    EXPECT_FALSE(a.Error) << c.name << ": " << a.Error.Message();
    EXPECT_EQ(server_->batch().BatchRequests(), c.batch_requests ? 1 : 0) << c.name;
    if (c.batch_requests) {
      // The batch answer has one series for the one virtual machine.
      EXPECT_EQ(a.Frames.size(), 1u) << c.name;
      auto line = sink_->Messages(c.want_log).at(0);
      EXPECT_EQ(line["api"], "batch");
      EXPECT_EQ(line["endpoint"], info.Services.at(kAzureMonitorBatchMetrics).URL);
      EXPECT_EQ(line["numQueries"], 1);
    } else {
      // For the same machine and metric the ARM answer holds two series, so the frame count also
      // tells which of the two APIs supplied the data.
      EXPECT_EQ(a.Frames.size(), 2u) << c.name;
    }
  }
}

TEST_F(MetricsExecutorTest, DisplayNamesAreCachedAndConcurrentLookupsMerged) {
  const std::string path = std::string("/subscriptions/") + kSub;
  const DatasourceService& svc = info_.Services.at(kAzureMonitor);
  const std::string base_url = info_.Routes.at(kAzureMonitor).URL;
  // The helper reads executor_ when it is called, so after the member is replaced further down it
  // uses the new executor with its empty cache.
  auto lookup = [&](const azure::credentials::CredentialsPtr& creds, const http::ClientPtr& client) {
    return executor_->retrieveSubscriptionDetails(client, HostContext(), kSub, base_url, info_.DatasourceID,
                                                  info_.Namespace, creds);
  };
  // The key joins namespace, data source ID, base URL and subscription, so a name cached for one
  // of these combinations is not served to another.
  const std::string key = SubscriptionLookup::CacheKey(info_.Namespace, info_.DatasourceID, base_url, kSub);
  EXPECT_EQ(key, "org-1|7|" + base_url + "|" + kSub);

  // Shared credentials: two concurrent look-ups send one request.
  server_->Script(path, {.delay = 300ms, .times = 1});
  // The async policy forces a real thread. A deferred task would not start until get(), and no
  // request would be under way for the second caller to join.
  auto first = std::async(std::launch::async, [&] { return lookup(info_.Credentials, svc.HTTPClient); });
  // Waits until the server has seen the first request, which makes this caller the one that joins
  // rather than the one that sends.
  auto joined = std::async(std::launch::async, [&] {
    while (server_->RequestsTo(path).empty()) std::this_thread::sleep_for(1ms);
    return lookup(info_.Credentials, svc.HTTPClient);
  });
  // Confirms that one caller is really waiting on the look-up in flight. Without this, a second
  // caller that started late could be answered from the cache, and the single request counted
  // below would not prove merging.
  ASSERT_TRUE(executor_->subscriptions().AwaitWaiters(key, 1, 10s));
  for (auto* f : {&first, &joined}) {
    auto name = f->get();
    ASSERT_TRUE(name) << name.error().Message();
    EXPECT_EQ(*name, kSubName);
  }
  EXPECT_EQ(server_->RequestsTo(path).size(), 1u);

  // Within five minutes the cache answers; after them Azure is asked again.
  now_ += 4min + 59s;
  ASSERT_TRUE(lookup(info_.Credentials, svc.HTTPClient));
  EXPECT_EQ(server_->RequestsTo(path).size(), 1u);
  // The clock is the fixture's, so no real time passes. It now stands at 5 min 1 s after the
  // look-up, just past the limit that the previous step stayed under by one second.
  now_ += 2s;
  ASSERT_TRUE(lookup(info_.Credentials, svc.HTTPClient));
  EXPECT_EQ(server_->RequestsTo(path).size(), 2u);

  // A failed look-up is not kept.
  executor_ = newExecutor();
  // The fault applies once, so the second call reaches a healthy server. It can succeed only if
  // the failure was not remembered.
  server_->Script(path, {.status = 500, .body = "down", .times = 1});
  auto failed = lookup(info_.Credentials, svc.HTTPClient);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "request failed, status: 500 Internal Server Error, body: down");
  EXPECT_TRUE(lookup(info_.Credentials, svc.HTTPClient));
  // The request list was not cleared: two from the cache checks, one failed and one repeated make
  // four.
  EXPECT_EQ(server_->RequestsTo(path).size(), 4u);

  // Per-user credentials: every look-up is the caller's own request.
  server_->ClearRequests();
  // The middleware runs before the transport, so the header is set by the time the request leaves.
  // It stands for a client that acts as one particular user.
  auto user_client = std::make_shared<http::Client>(http::Chain(
      {http::MiddlewareFunc("user-token",
                            [](const Context& ctx, http::Request& req, const http::Next& next) {
                              req.header.Set("Authorization", "Bearer user-token");
                              return next(ctx, req);
                            })},
      (*http::Transport::New(http::PlainTransportOptions()))->AsNext()));
  for (const auto& creds : std::vector<azure::credentials::CredentialsPtr>{
           std::make_shared<azure::credentials::AadCurrentUserCredentials>(),
           std::make_shared<azure::credentials::AzureClientSecretOboCredentials>()}) {
    server_->ClearRequests();
    // The delay covers the first two requests so that they overlap and would have a chance to be
    // merged. The third call comes after both have finished, when a cached name would be
    // available.
    server_->Script(path, {.delay = 200ms, .times = 2});
    auto a = std::async(std::launch::async, [&] { return lookup(creds, user_client); });
    auto b = std::async(std::launch::async, [&] { return lookup(creds, user_client); });
    // value_or turns a failed look-up into a plain mismatch instead of reading a value that is not
    // there.
    EXPECT_EQ(a.get().value_or("?"), kSubName);
    EXPECT_EQ(b.get().value_or("?"), kSubName);
    EXPECT_TRUE(lookup(creds, user_client));
    // Three calls must give three requests. Merging the pair or caching the name would each bring
    // the count down to two, and both together to one.
    EXPECT_EQ(server_->RequestsTo(path).size(), 3u) << creds->AzureAuthType();
  }
}

TEST_F(MetricsExecutorTest, SubscriptionLookupFailures) {
  const std::string path = std::string("/subscriptions/") + kSub;
  const DatasourceService& svc = info_.Services.at(kAzureMonitor);
  struct Case {
    std::string name;
    std::string base_url;
    fakeazure::Fault fault;
    std::string want_prefix;
    bool downstream;
  };
  // Only the broken connection counts as downstream. A 200 answer of the wrong JSON type and an
  // empty base URL both fail without that mark, the latter with a message naming the subscription.
  const std::vector<Case> cases = {
      {"not a JSON record", info_.Routes.at(kAzureMonitor).URL, {.status = 200, .body = "[1]"},
       "failed to unmarshal subscription detail response. error: the answer is not a JSON object, status: 200 OK, "
       "body: [1]",
       false},
      {"connection reset", info_.Routes.at(kAzureMonitor).URL, {.kind = fakeazure::Fault::Kind::kReset},
       "failed to request subscription details: ", true},
      {"no base URL", "", {}, std::string("failed to retrieve subscription details for subscription ") + kSub + ": ",
       false},
  };
  for (const auto& c : cases) {
    server_->ClearScripts();
    server_->Script(path, c.fault);
    // A new executor for each case keeps a name or failure from an earlier one out of the result.
    auto got = newExecutor()->retrieveSubscriptionDetails(svc.HTTPClient, HostContext(), kSub, c.base_url, 7, "org-1",
                                                          info_.Credentials);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << c.name << ": " << got.error().Message();
    EXPECT_EQ(backend::IsDownstreamError(got.error()), c.downstream) << c.name;
  }
  // A subscription ID cannot step out of its path segment.
  server_->ClearScripts();
  server_->ClearRequests();
  // The slash in this ID has to be percent-encoded, as in ..%2Fproviders, for the whole text to
  // stay one path segment.
  auto odd = newExecutor()->retrieveSubscriptionDetails(svc.HTTPClient, HostContext(), "../providers", 
                                                        info_.Routes.at(kAzureMonitor).URL, 7, "org-1",
                                                        info_.Credentials);
  ASSERT_FALSE(odd);
  ASSERT_EQ(server_->Requests().size(), 1u);
  // The server decodes the path it received; unescaped, the client would have
  // resolved ".." and asked for "/providers".
  EXPECT_EQ(server_->Requests()[0].path, "/subscriptions/../providers");
}

TEST_F(MetricsExecutorTest, ResourceRequestsAreForwardedWithTheServiceClient) {
  kv::test::ResponseRecorder w;
  http::Request req;
  // The service URL must end in a slash, because the relative path is appended directly; the
  // server is expected to see /subscriptions.
  req.url = info_.Services.at(kAzureMonitor).URL + "subscriptions?api-version=2020-01-01";
  ASSERT_TRUE(executor_->ResourceRequest(HostContext(), w, req, info_.Services.at(kAzureMonitor).HTTPClient));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  // The body is compared with the fixture the server answers from, so forwarding must pass it on
  // unchanged.
  auto want = fakeazure::Server::Fixture(fakeazure::kDefaultSubscriptionsFixture);
  ASSERT_TRUE(want);
  EXPECT_EQ(w.body, *want);
  auto sent = server_->RequestsTo("/subscriptions");
  ASSERT_EQ(sent.size(), 1u);
  // The request built above has no Authorization header, so the token seen here was added by the
  // service's client on the way out.
  EXPECT_TRUE(sent[0].header.Get("Authorization").starts_with("Bearer "));
}

}  // namespace
}  // namespace kv::azmon::metrics
