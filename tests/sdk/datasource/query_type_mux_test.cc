/*
 * Checks how a mux splits one request by query type, hands each group to its registered handler
 * and merges the answers by RefID. Recording handlers keep the requests they receive and answer
 * with a distinctive status, so a test can see both what was routed and who replied. Queries
 * without a matching handler go to a fallback, which answers per query with a plugin error unless
 * the empty type has been registered. Chunked routing has its own registrations and reports
 * through a writer instead of a returned response.
 */
#include "sdk/datasource/query_type_mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kv::sdk::datasource {
namespace {

using backend::DataQuery;
using backend::DataResponse;
using backend::QueryDataRequest;
using backend::QueryDataResponse;

DataQuery query(std::string ref_id, std::string type) {
  DataQuery q;
  q.RefID = std::move(ref_id);
  q.QueryType = std::move(type);
  return q;
}

std::vector<std::string> refIDs(const QueryDataRequest& req) {
  std::vector<std::string> ids;
  for (const auto& q : req.Queries) ids.push_back(q.RefID);
  return ids;
}

// Answers each query with a response whose status tells which handler ran.
struct RecordingHandler {
  int status;
  std::vector<QueryDataRequest> calls;
  // The returned function captures this, so the handler must stay in place for as long as the mux
  // may call it.
  backend::QueryDataHandlerFunc::Fn Fn() {
    return [this](const Context&, const QueryDataRequest& req) -> Result<QueryDataResponse> {
      calls.push_back(req);
      QueryDataResponse resp;
      // Indexing the map creates the response entry for each RefID, leaving its error and frames
      // empty.
      for (const auto& q : req.Queries) resp.Responses[q.RefID].Status = status;
      return resp;
    };
  }
};

// Types are interleaved on purpose: grouping has to gather A1, A2 and A3 from positions 0, 2 and
// 4. The lowercase "metrics" of C1 must not join them.
QueryDataRequest mixedRequest() {
  QueryDataRequest req;
  req.PluginContext.OrgID = 7;
  req.PluginContext.PluginID = "korvane-azure-monitor-datasource";
  req.Headers = {{"http_X-Trace", "abc"}};
  req.Queries = {query("A1", "Metrics"), query("B1", "Logs"), query("A2", "Metrics"), query("C1", "metrics"),
                 query("A3", "Metrics")};
  return req;
}

TEST(QueryTypeMux, GroupsByExactTypeKeepingOrderAndFallsBack) {
  QueryTypeMux mux;
  RecordingHandler metrics{201};
  mux.HandleFunc("Metrics", metrics.Fn());

  auto resp = mux.QueryData(Context::Background(), mixedRequest());
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();

  // Three matching queries produce one call carrying all three, not three calls.
  ASSERT_EQ(metrics.calls.size(), 1u);
  EXPECT_EQ(refIDs(metrics.calls[0]), (std::vector<std::string>{"A1", "A2", "A3"}));
  // The grouped request keeps the plugin context and headers of the original, so a handler sees
  // the same caller details as for an unsplit request.
  EXPECT_EQ(metrics.calls[0].PluginContext.OrgID, 7);
  EXPECT_EQ(metrics.calls[0].Headers.at("http_X-Trace"), "abc");

  // Five queries in, five responses out: unmatched queries get an error entry of their own and do
  // not fail the whole call.
  ASSERT_EQ(resp->Responses.size(), 5u);
  for (const char* id : {"A1", "A2", "A3"}) {
    EXPECT_EQ(resp->Responses.at(id).Status, 201) << id;
    EXPECT_FALSE(resp->Responses.at(id).Error) << id;
  }
  // The default fallback: a plugin error naming the unmatched type, in its original case.
  const DataResponse& logs = resp->Responses.at("B1");
  EXPECT_EQ(logs.Error.Message(), "no handler found for query type 'Logs'");
  EXPECT_EQ(logs.ErrorSource, ErrorSource::kPlugin);
  EXPECT_TRUE(logs.Frames.empty());
  const DataResponse& lower = resp->Responses.at("C1");
  EXPECT_EQ(lower.Error.Message(), "no handler found for query type 'metrics'");
  EXPECT_EQ(lower.ErrorSource, ErrorSource::kPlugin);
}

TEST(QueryTypeMux, CustomFallbackGetsEveryUnmatchedQueryOnce) {
  QueryTypeMux mux;
  RecordingHandler metrics{201}, fallback{202};
  mux.HandleFunc("Metrics", metrics.Fn());
  // Registering the empty type replaces the default fallback.
  mux.HandleFunc("", fallback.Fn());

  auto resp = mux.QueryData(Context::Background(), mixedRequest());
  ASSERT_TRUE(resp.has_value());
  // B1 and C1 have different unmatched types yet arrive together in a single call, in request
  // order.
  ASSERT_EQ(fallback.calls.size(), 1u);
  EXPECT_EQ(refIDs(fallback.calls[0]), (std::vector<std::string>{"B1", "C1"}));
  EXPECT_EQ(resp->Responses.at("C1").Status, 202);
  EXPECT_EQ(resp->Responses.at("A2").Status, 201);
}

// A handler's own failure is unlike a missing handler: the whole call returns that error, and the
// answers for the Metrics queries are not delivered.
TEST(QueryTypeMux, FirstHandlerErrorEndsRouting) {
  QueryTypeMux mux;
  RecordingHandler metrics{201};
  const Error boom = Error::New("logs backend unavailable");
  mux.HandleFunc("Metrics", metrics.Fn());
  mux.HandleFunc("Logs", [&](const Context&, const QueryDataRequest&) -> Result<QueryDataResponse> {
    return Fail(boom);
  });
  auto resp = mux.QueryData(Context::Background(), mixedRequest());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(), boom);
}

TEST(QueryTypeMux, RegistrationFailures) {
  // Runs a registration and turns its outcome into text: the message of a std::logic_error, or "no
  // failure" on a normal return. An exception of another kind passes through and fails the test.
  auto message = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "no failure";
  };
  // One mux serves all the checks, so their order matters: the duplicate cases rely on earlier
  // registrations having succeeded.
  QueryTypeMux mux;
  RecordingHandler h{200};
  mux.HandleFunc("Metrics", h.Fn());
  EXPECT_EQ(message([&] { mux.HandleFunc("Metrics", h.Fn()); }), "datasource: multiple registrations for Metrics");
  EXPECT_EQ(message([&] { mux.Handle("Other", nullptr); }), "datasource: nil handler");
  EXPECT_EQ(message([&] { mux.HandleFunc("Other", nullptr); }), "datasource: nil handler");
  // Different case is a different type.
  EXPECT_EQ(message([&] { mux.HandleFunc("metrics", h.Fn()); }), "no failure");

  // Chunked handlers cannot take the empty type, whereas HandleFunc accepts it as the fallback.
  EXPECT_EQ(message([&] { mux.ChunkedHandleFunc("", [](auto&&...) { return kv::Status(); }); }),
            "ChunkedHandleFunc: requires query type");
  // The refused null handler leaves "Metrics" free, so the next registration passes. It also
  // passes although a plain handler for "Metrics" exists, because the two kinds are kept apart.
  EXPECT_EQ(message([&] { mux.HandleChunked("Metrics", nullptr); }), "ChunkedHandleFunc: nil handler");
  EXPECT_EQ(message([&] { mux.ChunkedHandleFunc("Metrics", [](auto&&...) { return kv::Status(); }); }), "no failure");
  EXPECT_EQ(message([&] { mux.ChunkedHandleFunc("Metrics", [](auto&&...) { return kv::Status(); }); }),
            "ChunkedHandleFunc: multiple registrations for Metrics");
}

// The empty type is exempt from the duplicate check: a second registration silently replaces the
// first.
TEST(QueryTypeMux, EmptyTypeRegisteredTwiceLastWins) {
  QueryTypeMux mux;
  RecordingHandler first{201}, second{202};
  mux.HandleFunc("", first.Fn());
  mux.HandleFunc("", second.Fn());
  QueryDataRequest req;
  req.Queries = {query("A", "")};
  auto resp = mux.QueryData(Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_TRUE(first.calls.empty());
  EXPECT_EQ(resp->Responses.at("A").Status, 202);
}

// Flattens each write into one line of text, so frames and errors can be compared in a single
// list. It reports success each time, letting routing run to its end.
class RecordingWriter : public backend::ChunkedDataWriter {
 public:
  kv::Status WriteFrame(const Context&, const std::string& ref_id, const std::string& frame_id,
                        const std::shared_ptr<data::Frame>&) override {
    events.push_back("frame " + ref_id + "/" + frame_id);
    return {};
  }
  kv::Status WriteError(const Context&, const std::string& ref_id, int, const Error& err) override {
    // The error must have a source somewhere in its chain, since the lookup result is dereferenced
    // directly.
    events.push_back("error " + ref_id + " " + std::string(ErrorSourceText(*SourceInChain(err))) + ": " +
                     err.Message());
    return {};
  }
  std::vector<std::string> events;
};

TEST(QueryTypeMux, ChunkedRoutingByType) {
  QueryTypeMux mux;
  mux.ChunkedHandleFunc("Metrics", [](const Context& ctx, const backend::QueryChunkedDataRequest& req,
                                      backend::ChunkedDataWriter& w) -> kv::Status {
    for (const auto& q : req.Queries) {
      // Stops at the first failed write and passes that status up. A null frame is enough here
      // because the writer ignores it.
      if (auto st = w.WriteFrame(ctx, q.RefID, "0", nullptr); !st) return st;
    }
    return {};
  });
  RecordingWriter writer;
  QueryDataRequest req;
  req.Queries = {query("A", "Metrics"), query("B", "Logs"), query("C", "Metrics")};
  ASSERT_TRUE(mux.QueryChunkedData(Context::Background(), req, writer).has_value());
  // The order between handler output and fallback errors is left open, so only the set of events
  // is compared.
  EXPECT_THAT(writer.events, ::testing::UnorderedElementsAre(
                                 "frame A/0", "frame C/0", "error B plugin: no handler found for query type 'Logs'"));
}

}  // namespace
}  // namespace kv::sdk::datasource
