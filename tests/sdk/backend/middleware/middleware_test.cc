/*
 * Drives the backend's call middlewares against a fake plugin handler and checks what they leave
 * behind: response fields, metric counts, log lines, spans, context values and outgoing HTTP
 * headers. Most tests build a chain, give the fake a function to run, call the outer handler, then
 * read the captured logs and spans or the context the fake kept. The HTTP tests send from inside
 * that function, because the outgoing middlewares travel in the call's context. The request
 * counter is reached through a free function and not through the chain, so tests compare its value
 * before and after a call.
 */
#include <gtest/gtest.h>

#include <regex>

#include "sdk/backend/call_context.h"
#include "sdk/backend/call_info.h"
#include "sdk/backend/error_source.h"
#include "sdk/backend/middlewares.h"
#include "sdk/data/frame.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/context_logger.h"
#include "sdk/tracing/propagation.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_span_exporter.h"

namespace kv::sdk::backend {
namespace {

using MemoryExporter = kv::test::MemorySpanExporter;

// The handler at the end of the chain: each operation runs a test-given
// function and keeps the context it was called with.
class FakeHandler : public Handler {
 public:
  // The defaults of the three functions succeed, so a test replaces just the operation whose
  // outcome it wants to steer.
  std::function<Result<QueryDataResponse>(const Context&, const QueryDataRequest&)> query =
      [](const Context&, const QueryDataRequest&) { return QueryDataResponse{}; };
  std::function<kv::Status(const Context&, const CallResourceRequest&)> resource = [](const Context&,
                                                                                     const CallResourceRequest&) {
    return kv::Status{};
  };
  std::function<Result<CheckHealthResult>(const Context&)> health = [](const Context&) {
    return CheckHealthResult{.Status = HealthStatus::kOk};
  };
  // Empty until QueryData, CallResource or CheckHealth gets through the chain, and overwritten by
  // the next such call. Tests dereference it without a check, so they must do so after a call that
  // reached the fake.
  std::optional<Context> seen;

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    // Stored before the function runs, so the context is there to inspect even when the function
    // returns an error.
    seen = ctx;
    return query(ctx, req);
  }
  // The chunked and stream operations refuse and leave `seen` as it was, so a test of them needs a
  // fake of its own.
  kv::Status QueryChunkedData(const Context&, const QueryChunkedDataRequest&, ChunkedDataWriter&) override {
    return Fail(ErrUnimplemented());
  }
  kv::Status CallResource(const Context& ctx, const CallResourceRequest& req,
                          const CallResourceResponseSender&) override {
    seen = ctx;
    return resource(ctx, req);
  }
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest&) override {
    seen = ctx;
    return health(ctx);
  }
  Result<SubscribeStreamResponse> SubscribeStream(const Context&, const SubscribeStreamRequest&) override {
    return Fail(ErrUnimplemented());
  }
  Result<PublishStreamResponse> PublishStream(const Context&, const PublishStreamRequest&) override {
    return Fail(ErrUnimplemented());
  }
  kv::Status RunStream(const Context&, const RunStreamRequest&, const StreamPacketSender&) override {
    return Fail(ErrUnimplemented());
  }
};

// Sends one outgoing request the way an HTTP client does: through the
// call's contextual middlewares to a transport that records it.
struct Outgoing {
  std::vector<httpclient::Request> sent;
  Result<httpclient::Response> Send(const Context& ctx, httpclient::Request req) {
    // The chain is built anew from `ctx` for each request, so it holds the middlewares that the
    // handler chain put into that call's context. With a context that never passed the handler
    // chain, those middlewares would be absent.
    auto next = httpclient::Chain(httpclient::ContextualMiddlewaresFrom(ctx),
                                  [this](const Context&, httpclient::Request& r) -> Result<httpclient::Response> {
                                    // This runs after the contextual middlewares, so the copy
                                    // shows the headers as a server would receive them, not as the
                                    // test first set them.
                                    sent.push_back(r);
                                    httpclient::Response resp;
                                    resp.status = 200;
                                    resp.header.Set("Content-Type", "application/json");
                                    // The capture test compares this text with the recorded
                                    // response content, so the two must change together.
                                    resp.body = R"({"value":[]})";
                                    return resp;
                                  });
    return next(ctx, req);
  }
};

// A handler chain with its observers: log lines land in `sink`, finished spans in `spans`, and
// calls end in `fake`. Tests build a new one per case, so the exact line and span counts they
// assert are those of a single call.
struct Chain {
  std::shared_ptr<test::LogCapture> sink = std::make_shared<test::LogCapture>();
  std::shared_ptr<MemoryExporter> spans = std::make_shared<MemoryExporter>();
  std::shared_ptr<FakeHandler> fake = std::make_shared<FakeHandler>();
  std::shared_ptr<MiddlewareHandler> handler;

  Chain() {
    tracing::ProviderOptions po;
    // Tests read the exported spans right after the call returns, with no flush in between, so the
    // processor used here has to export a span as soon as it ends.
    po.processors.push_back(std::make_shared<tracing::SimpleSpanProcessor>(spans));
    auto provider = std::make_shared<tracing::TracerProvider>(std::move(po));
    log::Logger logger(sink);
    // The first middleware listed is the outermost, as the HandlerChain test shows. The error
    // source middleware comes last and so sees the fake's answer first; the tracing, metrics and
    // logger layers further out then record the settled result.
    handler = *HandlerFromMiddlewares(
        fake, {NewTenantIDMiddleware(), NewContextualLoggerMiddleware(), NewTracingMiddleware(provider),
               NewMetricsMiddleware(), NewLoggerMiddleware(logger), NewHeaderMiddleware(),
               NewAlertForwarderMiddleware(), NewHTTPCaptureMiddleware(logger), NewErrorSourceMiddleware()});
  }
};

// The identity shared by these requests. Tests assert its values literally, for instance org 3,
// "az-uid" and "Ada Lovelace", and the user's login and name differ so that a test can tell which
// of the two was reported.
PluginContext PCtx() {
  PluginContext p;
  p.OrgID = 3;
  p.PluginID = "korvane-azure-monitor-datasource";
  p.PluginVersion = "13.1.0";
  DataSourceInstanceSettings ds;
  ds.ID = 9;
  ds.UID = "az-uid";
  ds.Name = "Azure Monitor";
  p.DataSourceInstanceSettings = ds;
  p.User = User{.Login = "ada", .Name = "Ada Lovelace"};
  return p;
}

// Builds one query per refID, in the given order, all under the same plugin context. The list is
// taken by value because its strings are moved into the queries.
QueryDataRequest Query(std::vector<std::string> ref_ids) {
  QueryDataRequest req;
  req.PluginContext = PCtx();
  for (auto& r : ref_ids) req.Queries.push_back(DataQuery{.RefID = std::move(r)});
  return req;
}

// Reads one series of the request counter. The labels are positional, endpoint then status then
// source, so swapping two arguments would silently read a different series.
double Count(std::string_view endpoint, std::string_view status, std::string_view source) {
  return RequestCounter().WithLabelValues({std::string(endpoint), std::string(status), std::string(source)}).Value();
}

// Has the facts of a network time-out but no source mark, so a test using it checks that the
// source is worked out from the facts: downstream, and status 504 for a query's answer.
Error Timeout() { return Error::WithFacts("i/o timeout", ErrorFacts{.timeout = true, .network_op = true}); }

// The answer mixes a complete downstream failure (A), a failure without source or status (B) and a
// success (C). Only B's error changes between the cases, and it decides the whole call: one plugin
// failure makes the call the plugin's, while downstream failures alone make it downstream.
TEST(ErrorSourceMiddleware, SettlesMixedAnswers) {
  struct Case {
    const char* name;
    Error b_error;
    // The source expected for the call as a whole. It is checked in three places: the metric
    // label, the completed log line and the source kept in the context.
    std::string cell;
    ErrorSource b_source;
    // The handler gives B no status, so this is what the chain must fill in: 500 for the plain
    // error, 504 for the time-out.
    int b_status;
  };
  const Case cases[] = {
      // A plain message is the plugin's fault, so the call is too.
      {"one plugin failure", Error::New("cannot parse"), "plugin", ErrorSource::kPlugin, 500},
      // A time-out is downstream: every failure is, so the call is.
      {"all downstream", Timeout(), "downstream", ErrorSource::kDownstream, 504},
  };
  for (const Case& c : cases) {
    Chain chain;
    chain.fake->query = [&](const Context&, const QueryDataRequest&) {
      QueryDataResponse r;
      // A arrives with its source and status already set. The later check for 429 makes sure that
      // settling the answer fills gaps and does not replace a status the plugin chose.
      r.Responses["A"] = DataResponse{.Error = DownstreamError(Error::New("throttled")), .Status = 429,
                                      .ErrorSource = ErrorSource::kDownstream};
      r.Responses["B"] = DataResponse{.Error = c.b_error};
      r.Responses["C"] = DataResponse{};
      return r;
    };
    // Earlier cases and tests may have raised this series already, so the expectation is a rise of
    // one and not an absolute count.
    const double before = Count("queryData", "error", c.cell);
    auto r = chain.handler->QueryData(Context::Background(), Query({"A", "B", "C"}));
    // The call itself succeeds although two of its queries failed. It is still counted and logged
    // as an error, because the status is derived from the answers inside the response.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Responses["B"].ErrorSource, c.b_source) << c.name;
    EXPECT_EQ(r->Responses["B"].Status, c.b_status) << c.name;
    EXPECT_EQ(r->Responses["A"].Status, 429) << c.name;
    EXPECT_EQ(r->Responses["C"].ErrorSource, ErrorSource::kNone) << c.name;
    // The fake copied this context before its function ran, yet the copy shows a source that was
    // settled from the answer afterwards. The context must therefore refer to state shared with
    // the call; a plain value stored in it could not change this late.
    EXPECT_EQ(ErrorSourceFromContext(*chain.fake->seen), c.cell) << c.name;
    EXPECT_EQ(Count("queryData", "error", c.cell), before + 1) << c.name;

    auto completed = chain.sink->Messages("Plugin Request Completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["@level"], "error");
    EXPECT_EQ(completed[0]["statusSource"], c.cell);
    auto partial = chain.sink->Messages("Partial data response error");
    // One line for A and one for B; C has no error and gets none.
    ASSERT_EQ(partial.size(), 2u) << c.name;
    for (const auto& p : partial) {
      EXPECT_EQ(p["@level"], "error");
      // The lines are told apart by refID, not by position. A stays "downstream" even in the case
      // where the call as a whole is put down to the plugin.
      EXPECT_EQ(p["statusSource"], p["refID"] == "A" ? "downstream" : ErrorSourceText(c.b_source));
    }
  }
}

// Runs one call per outcome and checks that the counter, the log lines and the span agree on its
// status and source.
TEST(RecordingMiddlewares, StatusLabelsLevelsAndSpans) {
  struct Case {
    const char* name;
    std::string endpoint;
    // Installs the fake's behaviour and makes the call. It returns void because ASSERT_TRUE can
    // only be used in a function that does; a fatal failure in it leaves this function, not the
    // loop below.
    std::function<void(Chain&)> run;
    std::string status;
    std::string source;
    std::string level;
    // Kept apart from the log level because the two can differ: a cancelled call is logged at info
    // but its span is still marked as an error.
    bool span_error;
  };
  const Case cases[] = {
      {"health ERROR without an error is ok", "checkHealth",
       [](Chain& c) {
         // An unhealthy result is an answer the plugin gave, not a failed call, so it is expected
         // as status "ok" with a clean span.
         c.fake->health = [](const Context&) { return CheckHealthResult{.Status = HealthStatus::kError}; };
         CheckHealthRequest req{.PluginContext = PCtx()};
         ASSERT_TRUE(c.handler->CheckHealth(Context::Background(), req));
       },
       "ok", "plugin", "info", false},
      {"resource failing downstream", "callResource",
       [](Chain& c) {
         c.fake->resource = [](const Context&, const CallResourceRequest&) {
           return kv::Status(Fail(DownstreamError(Error::New("bad gateway"))));
         };
         CallResourceRequest req{.PluginContext = PCtx()};
         // The fake does not use the sender, but one must be given: the chain refuses a null
         // sender before the handler is reached.
         EXPECT_FALSE(c.handler->CallResource(Context::Background(), req, [](const CallResourceResponse&) {
           return kv::Status{};
         }));
       },
       "error", "downstream", "error", true},
      {"query cancelled by the host", "queryData",
       [](Chain& c) {
         c.fake->query = [](const Context&, const QueryDataRequest&) -> Result<QueryDataResponse> {
           // No source mark is added here, and the call is still expected under "downstream", so a
           // host that gives up is not held against the plugin.
           return Fail(ErrCanceled());
         };
         EXPECT_FALSE(c.handler->QueryData(Context::Background(), Query({"A"})));
       },
       "cancelled", "downstream", "info", true},
  };
  for (const Case& c : cases) {
    Chain chain;
    const double before = Count(c.endpoint, c.status, c.source);
    c.run(chain);
    EXPECT_EQ(Count(c.endpoint, c.status, c.source), before + 1) << c.name;

    auto started = chain.sink->Messages("Plugin Request Started");
    ASSERT_EQ(started.size(), 1u) << c.name;
    EXPECT_EQ(started[0]["@level"], "debug");
    auto completed = chain.sink->Messages("Plugin Request Completed");
    ASSERT_EQ(completed.size(), 1u) << c.name;
    EXPECT_EQ(completed[0]["@level"], c.level) << c.name;
    EXPECT_EQ(completed[0]["status"], c.status) << c.name;
    EXPECT_EQ(completed[0]["statusSource"], c.source) << c.name;
    EXPECT_EQ(completed[0]["endpoint"], c.endpoint) << c.name;
    // The field follows the status and not the level: the cancelled call is logged at info and
    // must still name its error.
    EXPECT_EQ(completed[0].contains("error"), c.status != "ok") << c.name;
    // The whole text must be one number, an optional fraction and one unit, so "1.5ms" and "250ns"
    // pass while "1m3s" does not.
    EXPECT_TRUE(std::regex_match(completed[0]["duration"].get<std::string>(),
                                 std::regex(R"(\d+(\.\d+)?(ns|µs|ms|s))")))
        << completed[0]["duration"];

    ASSERT_EQ(chain.spans->spans.size(), 1u) << c.name;
    const auto& span = chain.spans->spans[0];
    EXPECT_EQ(span.name, "sdk." + c.endpoint);
    // Attributes are variants and are looked up by key. The texts are read as strings but org_id
    // as int64_t, and std::get throws if a middleware stores another type.
    EXPECT_EQ(std::get<std::string>(*tracing::FindAttribute(span.attributes, "request_status")), c.status);
    EXPECT_EQ(std::get<std::string>(*tracing::FindAttribute(span.attributes, "status_source")), c.source);
    EXPECT_EQ(std::get<std::string>(*tracing::FindAttribute(span.attributes, "datasource_uid")), "az-uid");
    // The span reports the user's display name, not the login "ada".
    EXPECT_EQ(std::get<std::string>(*tracing::FindAttribute(span.attributes, "user")), "Ada Lovelace");
    EXPECT_EQ(std::get<int64_t>(*tracing::FindAttribute(span.attributes, "org_id")), 3);
    EXPECT_EQ(span.status_code == tracing::StatusCode::kError, c.span_error) << c.name;
  }
}

TEST(CallContext, TenantLogAttributesAndIncomingTrace) {
  Chain chain;
  IncomingMetadata md;
  // An entry holds one log attribute as key and value joined by ":::". The last three are
  // malformed on purpose: one has no separator, one has an empty key and one splits into three
  // parts. The list expected below ends with panelID, so they must be dropped without failing the
  // call.
  md.entries = {{"tenantid", "stack-7"},
                {"loggerparamsctxmetadata", "dashboardUID:::abc"},
                {"loggerparamsctxmetadata", "panelID:::4"},
                {"loggerparamsctxmetadata", "broken"},
                {"loggerparamsctxmetadata", ":::empty-key"},
                {"loggerparamsctxmetadata", "a:::b:::c"}};
  Context ctx = WithIncomingMetadata(Context::Background(), md);
  base::Header incoming;
  // In the W3C form the second part is the trace id and the third the caller's span id. Extract
  // puts them into the context, and both are looked for again in the exported span below.
  incoming.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  tracing::HeaderCarrier carrier(incoming);
  ctx = tracing::TraceContextPropagator()->Extract(ctx, carrier);

  ASSERT_TRUE(chain.handler->QueryData(ctx, Query({"A"})));
  const Context& seen = *chain.fake->seen;
  EXPECT_EQ(TenantIDFromContext(seen), "stack-7");
  EXPECT_EQ(EndpointFromContext(seen), "queryData");
  EXPECT_EQ(UserFromContext(seen)->Login, "ada");
  EXPECT_EQ(PluginConfigFromContext(seen).DataSourceInstanceSettings->UID, "az-uid");

  // The attributes come as one flat list in which keys and values alternate. Comparing the whole
  // list also fixes their order: the call's own attributes first, then those the host sent.
  std::vector<std::string> texts;
  for (const auto& v : log::ContextualAttributes(seen)) texts.push_back(v.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"pluginId", "korvane-azure-monitor-datasource", "pluginVersion",
                                             "13.1.0", "endpoint", "queryData", "traceId",
                                             "4bf92f3577b34da6a3ce929d0e0e4736", "dsName", "Azure Monitor", "dsUid",
                                             "az-uid", "uname", "Ada Lovelace", "dashboardUID", "abc", "panelID",
                                             "4"}));
  // The call's span continues the host's trace.
  ASSERT_EQ(chain.spans->spans.size(), 1u);
  EXPECT_EQ(chain.spans->spans[0].context.trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(chain.spans->spans[0].parent_span_id.Hex(), "00f067aa0ba902b7");
}

// The calls' log attributes hold their own plugin id and datasource name,
// whatever the calls before them had, and a datasource record changed after
// the call leaves them as they were.
TEST(CallContext, LogAttributesOfEachCallAreItsOwn) {
  // One chain serves both calls, so anything a middleware carried over from the first call would
  // show up in the second.
  Chain chain;
  auto attrsOf = [](const Context& ctx) {
    std::vector<std::string> texts;
    for (const auto& v : log::ContextualAttributes(ctx)) texts.push_back(v.Text());
    return texts;
  };
  auto first = Query({"A"});
  ASSERT_TRUE(chain.handler->QueryData(Context::Background(), first));
  // Copied out here because the second call overwrites the context the fake keeps.
  const Context first_seen = *chain.fake->seen;
  auto second = Query({"A"});
  second.PluginContext.PluginID = "another-plugin-with-a-long-id";
  second.PluginContext.DataSourceInstanceSettings.Mutable().Name = "Another datasource name";
  ASSERT_TRUE(chain.handler->QueryData(Context::Background(), second));
  const Context second_seen = *chain.fake->seen;

  // The rename comes after the calls but before the attributes are read, so attributes that merely
  // pointed at the caller's record would now show the new name.
  first.PluginContext.DataSourceInstanceSettings.Mutable().Name = "renamed after the call";
  const auto one = attrsOf(first_seen), two = attrsOf(second_seen);
  ASSERT_GE(one.size(), 2u);
  ASSERT_GE(two.size(), 2u);
  // The list starts with the key "pluginId", so index 1 is its value.
  EXPECT_EQ(one[1], "korvane-azure-monitor-datasource");
  EXPECT_EQ(two[1], "another-plugin-with-a-long-id");
  auto nameIn = [](const std::vector<std::string>& texts) {
    // Steps over key and value pairs. The bound of i + 1 keeps a last key without a value from
    // being read past the end.
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
      if (texts[i] == "dsName") return texts[i + 1];
    }
    return std::string("<none>");
  };
  EXPECT_EQ(nameIn(one), "Azure Monitor");
  EXPECT_EQ(nameIn(two), "Another datasource name");
}

// One handler's calls of several outcomes, each after others: every call
// counts in the series of its own endpoint, status and source.
TEST(MetricsMiddleware, EachCallCountsInItsOwnSeries) {
  Chain chain;
  Error next_error;
  chain.fake->query = [&](const Context&, const QueryDataRequest&) -> Result<QueryDataResponse> {
    // An empty Error tests false, so it makes the query succeed; the handler reads this variable
    // at the time of the call, and the loop below sets it first.
    if (next_error) return std::unexpected(next_error);
    return QueryDataResponse{};
  };
  // Outcomes come back after different ones, for example the first row again as the fifth. A
  // middleware that reused the series of the previous call, or looked at just one of the labels,
  // would raise the wrong one.
  const struct {
    const char* endpoint;
    Error error;
    const char* status;
    const char* source;
  } calls[] = {
      {"queryData", Error(), "ok", "plugin"},
      {"queryData", Timeout(), "error", "downstream"},
      {"checkHealth", Error(), "ok", "plugin"},
      {"queryData", Error::New("cannot parse"), "error", "plugin"},
      {"queryData", Error(), "ok", "plugin"},
      {"queryData", Timeout(), "error", "downstream"},
  };
  for (const auto& c : calls) {
    const double before = Count(c.endpoint, c.status, c.source);
    next_error = c.error;
    // Health checks run the fake's default and ignore `next_error`, which is why their row has an
    // empty error.
    if (std::string_view(c.endpoint) == "checkHealth") {
      CheckHealthRequest req{.PluginContext = PCtx()};
      ASSERT_TRUE(chain.handler->CheckHealth(Context::Background(), req));
    } else {
      (void)chain.handler->QueryData(Context::Background(), Query({"A"}));
    }
    EXPECT_EQ(Count(c.endpoint, c.status, c.source), before + 1) << c.endpoint << " " << c.status << " " << c.source;
  }
}

// Checks which host headers reach outgoing requests. The alert marker goes out with each request,
// while other headers go along just for a client that opts in through WithForwardHTTPHeaders.
TEST(OutgoingMiddlewares, FromAlertAndForwardedHeaders) {
  Chain chain;
  Outgoing out;
  chain.fake->resource = [&](const Context& ctx, const CallResourceRequest&) {
    httpclient::Request plain;
    plain.url = "https://management.localhost/subscriptions";
    (void)out.Send(ctx, plain);
    // A client that forwards headers keeps what the request already carries.
    httpclient::Request forwarding;
    forwarding.url = "https://management.localhost/subscriptions";
    // The host also sends an Authorization header, "Bearer host". The request's own value must
    // win, or the plugin's credentials would be replaced by those of the caller.
    forwarding.header.Set("Authorization", "Bearer plugin-own");
    (void)out.Send(httpclient::WithForwardHTTPHeaders(ctx), forwarding);
    return kv::Status{};
  };
  CallResourceRequest req{.PluginContext = PCtx()};
  // Resource calls carry a list of values per header, unlike queries. The marker is spelled
  // "fromAlert" here and looked up as "FromAlert", so the match must ignore case.
  req.Headers = {{"fromAlert", {"true"}}, {"Authorization", {"Bearer host"}}, {"X-Custom", {"1", "2"}}};
  ASSERT_TRUE(chain.handler->CallResource(Context::Background(), req,
                                          [](const CallResourceResponse&) { return kv::Status{}; }));
  ASSERT_EQ(out.sent.size(), 2u);
  EXPECT_EQ(out.sent[0].header.Get("FromAlert"), "true");
  EXPECT_FALSE(out.sent[0].header.Has("X-Custom"));
  EXPECT_FALSE(out.sent[0].header.Has("Authorization"));
  EXPECT_EQ(out.sent[1].header.Get("FromAlert"), "true");
  // Both values must arrive, in order, and not just the first.
  EXPECT_EQ(*out.sent[1].header.Values("X-Custom"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(out.sent[1].header.Get("Authorization"), "Bearer plugin-own");

  // Queries read the marker from their flat header map.
  Chain query_chain;
  Outgoing query_out;
  query_chain.fake->query = [&](const Context& ctx, const QueryDataRequest&) {
    (void)query_out.Send(ctx, httpclient::Request{.url = "https://api.loganalytics.localhost/v1/query"});
    return QueryDataResponse{};
  };
  QueryDataRequest q = Query({"A"});
  q.Headers = {{"FromAlert", "true"}};
  ASSERT_TRUE(query_chain.handler->QueryData(Context::Background(), q));
  ASSERT_EQ(query_out.sent.size(), 1u);
  EXPECT_EQ(query_out.sent[0].header.Get("Fromalert"), "true");
}

// With the capture header set, the answer gains an extra entry holding the call's HTTP traffic as
// a HAR document. The cases cover a success, a query that fails after sending, and a plugin that
// already uses the reserved refID.
TEST(HTTPCapture, AddsTheHARAnswerWithoutCredentials) {
  struct Case {
    const char* name;
    bool fail;
    bool collide;
  };
  for (const Case& c : {Case{"success", false, false}, Case{"failed query", true, false},
                        Case{"reserved refID in use", false, true}}) {
    Chain chain;
    Outgoing out;
    chain.fake->query = [&](const Context& ctx, const QueryDataRequest&) -> Result<QueryDataResponse> {
      httpclient::Request req{.method = "POST", .url = "https://api.localhost/v1/query?timespan=P1D&x"};
      // The marker value searched for in the finished document; it must appear nowhere in it.
      req.header.Set("Authorization", "Bearer very-secret-token");
      req.header.Set("Content-Type", "application/json");
      req.body = R"({"query":"AzureActivity"})";
      (void)out.Send(ctx, req);
      // The request has gone out by now, so the capture still has an entry to show for the failed
      // query.
      if (c.fail) return Fail(DownstreamError(Error::New("workspace not found")));
      QueryDataResponse r;
      r.Responses["A"] = DataResponse{};
      // The reserved refID is "__har__" followed by the datasource's UID, which PCtx sets to
      // "az-uid".
      if (c.collide) r.Responses["__har__az-uid"] = DataResponse{};
      return r;
    };
    QueryDataRequest q = Query({"A"});
    q.Headers = {{"X-Korvane-HAR-Capture", "true"}};
    auto r = chain.handler->QueryData(Context::Background(), q);
    // The failed query also comes back as a response and not as an error, since an error could not
    // carry the capture. Its message moves into "queryError" instead.
    ASSERT_TRUE(r) << c.name;
    ASSERT_TRUE(r->Responses.contains("__har__az-uid")) << c.name;
    const DataResponse& har = r->Responses["__har__az-uid"];
    // The plugin's own answer has priority: it stays without frames, and a warning reports the
    // capture that was left out. There is no document to inspect, so the case ends here.
    if (c.collide) {
      EXPECT_TRUE(har.Frames.empty());
      auto warned = chain.sink->Messages(
          "HAR capture: reserved refID already used by the plugin response; skipping capture frame to avoid "
          "overwriting real data");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0]["refID"], "__har__az-uid");
      continue;
    }
    EXPECT_EQ(r->Responses.contains("A"), !c.fail) << c.name;
    ASSERT_EQ(har.Frames.size(), 1u);
    const auto& frame = *har.Frames[0];
    EXPECT_EQ(frame.Name, "__har__az-uid");
    // The frame has no columns; the document travels in the frame's custom metadata.
    EXPECT_TRUE(frame.Fields.empty());
    auto* custom = dynamic_cast<data::JSONCustomMeta*>(frame.Meta->Custom.get());
    ASSERT_NE(custom, nullptr);
    const auto& doc = custom->Doc;
    EXPECT_EQ(doc["har"]["log"]["version"], "1.2");
    ASSERT_EQ(doc["har"]["log"]["entries"].size(), 1u);
    const auto& entry = doc["har"]["log"]["entries"][0];
    EXPECT_EQ(entry["request"]["method"], "POST");
    EXPECT_EQ(entry["request"]["postData"]["text"], R"({"query":"AzureActivity"})");
    EXPECT_EQ(entry["request"]["queryString"][0]["name"], "timespan");
    EXPECT_EQ(entry["response"]["status"], 200);
    EXPECT_EQ(entry["response"]["content"]["text"], R"({"value":[]})");
    // Searches the document as a whole, so the token would be found in whatever field it had
    // leaked into.
    EXPECT_EQ(doc.dump().find("very-secret-token"), std::string::npos) << c.name;
    EXPECT_EQ(doc.contains("queryError"), c.fail) << c.name;
    if (c.fail) {
      EXPECT_EQ(doc["queryError"], "workspace not found");
    }
  }
}

TEST(HTTPCapture, OnlyWhenAskedExactly) {
  Chain chain;
  Outgoing out;
  chain.fake->query = [&](const Context& ctx, const QueryDataRequest&) {
    (void)out.Send(ctx, httpclient::Request{.url = "https://api.localhost/"});
    return QueryDataResponse{};
  };
  QueryDataRequest q = Query({"A"});
  // The value is compared exactly, so "TRUE" does not turn the capture on. The fake answers with
  // no entries, so an entry in the response could only be a capture.
  q.Headers = {{"X-Korvane-HAR-Capture", "TRUE"}};
  auto r = chain.handler->QueryData(Context::Background(), q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Responses.empty());
}

// Checks the order in which middlewares run and the two refusals of the chain: no final handler
// and no sender.
TEST(HandlerChain, OrderAndRefusals) {
  std::vector<std::string> order;
  auto mark = [&order](std::string name) -> HandlerMiddleware {
    return [&order, name](HandlerPtr next) {
      // Overrides CheckHealth alone and leaves the other operations to BaseHandler. It writes its
      // name before passing the call on, so the list shows the order in which calls enter the
      // layers.
      class Marker : public BaseHandler {
       public:
        Marker(HandlerPtr n, std::vector<std::string>& o, std::string name)
            : BaseHandler(std::move(n)), o_(o), name_(std::move(name)) {}
        Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override {
          o_.push_back(name_);
          return next_->CheckHealth(ctx, req);
        }
        std::vector<std::string>& o_;
        std::string name_;
      };
      return std::make_shared<Marker>(std::move(next), order, name);
    };
  };
  auto fake = std::make_shared<FakeHandler>();
  auto h = HandlerFromMiddlewares(fake, {mark("first"), mark("second"), mark("third")});
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->CheckHealth(Context::Background(), CheckHealthRequest{}));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));

  auto none = HandlerFromMiddlewares(nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "finalHandler cannot be nil");
  // The markers do not override CallResource and the fake ignores its sender, so this refusal
  // comes from the shared chain code and spares handlers the check.
  auto no_sender = (*h)->CallResource(Context::Background(), CallResourceRequest{}, nullptr);
  ASSERT_FALSE(no_sender);
  EXPECT_EQ(no_sender.error().Message(), "sender cannot be nil");
}

}  // namespace
}  // namespace kv::sdk::backend
