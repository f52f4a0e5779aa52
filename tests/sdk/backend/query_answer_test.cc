/*
 * Checks how a plugin's query answer becomes the protobuf reply the host reads, and how a
 * DataServer carries requests and answers over gRPC. The first half works on plain values: status
 * and source rules, naming of frames, and the hand-written encoder, whose bytes are compared with
 * what protobuf builds and whose memory use is watched. The second half starts a server on
 * loopback for a test, calls it through a stub or with raw bytes, and checks what the handler saw
 * and what the client got back.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>

#include <cerrno>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/call_info.h"
#include "sdk/backend/convert.h"
#include "sdk/backend/data_server.h"
#include "sdk/backend/error_source.h"
#include "sdk/backend/query_data.h"
#include "sdk/backend/query_data_convert.h"
#include "sdk/data/arrow_writer.h"
#include "sdk/data/field.h"
#include "sdk/data/frame.h"
#include "sdk/data/frame_json.h"
#include "sdk/tracing/tracer.h"
#include "tests/support/arrow_reader.h"
#include "tests/support/byte_buffer.h"

namespace kv::sdk::backend {
namespace {

// Carries the system error as a fact besides its text, and it is the fact that leads to status
// 502. Wrap puts its own text in front of the inner message, joined with ": ".
Error connectionRefused() {
  ErrorFacts facts;
  facts.sys_errno = ECONNREFUSED;
  facts.network_op = true;
  return Error::Wrap("Get \"https://management.localhost/subscriptions\"",
                     Error::WithFacts("dial tcp 127.0.0.1:1: connect: connection refused", facts));
}

// A small frame of one column and two rows, new on each call. Without an argument it has no refId,
// which is the case where the encoder has to supply one.
std::shared_ptr<data::Frame> sampleFrame(std::string ref_id = "") {
  auto f = data::NewFrame("cpu", data::NewField("value", std::nullopt, std::vector<double>{1.5, 2.5}));
  f->RefID = std::move(ref_id);
  return f;
}

// The rules in short: a valid status is kept, a missing one becomes 200 on success, and an error
// without a valid one gets a status of its own, 502 for a refused connection and 500 for a plain
// error. An invalid status such as 700 or -1 becomes 0 on success but 500 with an error.
TEST(QueryAnswer, StatusAndSourceRules) {
  struct Case {
    const char* name;
    Error err;
    int status;
    ErrorSource source;
    int want_status;
    std::string want_error;
    std::string want_source;
  } cases[] = {
      {"success, no status", {}, 0, ErrorSource::kNone, 200, "", ""},
      {"success, own status", {}, 206, ErrorSource::kNone, 206, "", ""},
      {"success, invalid status", {}, 700, ErrorSource::kNone, 0, "", ""},
      {"success, negative status", {}, -1, ErrorSource::kNone, 0, "", ""},
      {"refused connection", connectionRefused(), 0, ErrorSource::kDownstream, 502,
       "Get \"https://management.localhost/subscriptions\": dial tcp 127.0.0.1:1: connect: connection refused",
       "downstream"},
      {"plain error", Error::New("bad query"), 0, ErrorSource::kPlugin, 500, "bad query", "plugin"},
      {"error with invalid status", Error::New("bad query"), 700, ErrorSource::kNone, 500, "bad query", ""},
      {"error keeps a valid status", Error::New("not found"), 404, ErrorSource::kDownstream, 404, "not found",
       "downstream"},
  };
  // The cases share one response and are keyed by name, so the names must differ; a repeated name
  // would overwrite the earlier case.
  QueryDataResponse resp;
  for (const auto& c : cases) {
    DataResponse r;
    r.Error = c.err;
    r.Status = c.status;
    r.ErrorSource = c.source;
    resp.Responses[c.name] = r;
  }
  for (auto format : {DataFrameFormat::kArrow, DataFrameFormat::kJSON}) {
    auto msg = ConvertToProtobuf(resp, format);
    ASSERT_TRUE(msg.has_value()) << msg.error().Message();
    for (const auto& c : cases) {
      const auto& got = msg->responses().at(c.name);
      EXPECT_EQ(got.status(), c.want_status) << c.name;
      EXPECT_EQ(got.error(), c.want_error) << c.name;
      EXPECT_EQ(got.errorsource(), c.want_source) << c.name;
      // The two enums are separate types, and comparing their numbers holds them to the same
      // values.
      EXPECT_EQ(static_cast<int>(got.format()), static_cast<int>(format)) << c.name;
      EXPECT_EQ(got.frames_size(), 0) << c.name;
    }
  }
}

TEST(QueryAnswer, FrameWithoutRefIDTakesTheKey) {
  QueryDataResponse resp;
  // Its refId differs from the key "A" it is filed under, and it must keep it; the key fills in
  // just for frames that have none.
  auto own = sampleFrame("B");
  auto anonymous = sampleFrame();
  resp.Responses["A"].Frames = {anonymous, own};

  auto json = ConvertToProtobuf(resp, DataFrameFormat::kJSON);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  const auto& frames = json->responses().at("A").frames();
  ASSERT_EQ(frames.size(), 2);
  EXPECT_NE(frames[0].find(R"("refId":"A")"), std::string::npos) << frames[0];
  EXPECT_NE(frames[1].find(R"("refId":"B")"), std::string::npos) << frames[1];
  // The caller's frame is not changed.
  EXPECT_EQ(anonymous->RefID, "");

  // Encodes the same response a second time, in the other format. That works because converting
  // leaves the response and its frames as they were.
  auto arrow = ConvertToProtobuf(resp, DataFrameFormat::kArrow);
  ASSERT_TRUE(arrow.has_value()) << arrow.error().Message();
  ASSERT_EQ(arrow->responses().at("A").frames_size(), 2);
  const std::vector<std::string> want_ref_ids = {"A", "B"};
  for (int i = 0; i < 2; ++i) {
    auto doc = kv::test::ReadArrowIndependently(arrow->responses().at("A").frames(i));
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    // Stands for a missing metadata entry, so a frame written without a refId can be told from one
    // whose refId is empty.
    std::string ref_id = "(none)";
    for (const auto& entry : (*doc)["schema"]["metadata"]) {
      if (entry[0] == "refId") ref_id = entry[1].get<std::string>();
    }
    EXPECT_EQ(ref_id, want_ref_ids[i]) << i;
    EXPECT_EQ((*doc)["numRows"], 2) << i;
  }
}

// A frame whose files are larger than the pieces the reply copies, so its
// bytes travel in a slice of their own.
std::shared_ptr<data::Frame> largeFrame(std::string ref_id, size_t rows) {
  // The values depend on nothing but the row number, so two calls with the same arguments give
  // equal frames. Tests rely on that when they build the expected bytes separately. A column takes
  // 8 bytes per row: 2000 rows are 16000 bytes.
  std::vector<double> values(rows);
  for (size_t i = 0; i < rows; ++i) values[i] = static_cast<double>(i) * 0.5;
  auto f = data::NewFrame("series", data::NewField("value", data::Labels{{"host", "vm-1"}}, values));
  f->RefID = std::move(ref_id);
  return f;
}

// The wire bytes written by hand against the message protobuf builds from the
// same answer: equal as messages for a mix of refIds, frames of every size,
// errors, statuses and sources in both formats, and equal byte for byte for an
// answer of one refId (where map order cannot differ).
TEST(QueryAnswer, WireBytesAreTheProtocolMessage) {
  using google::protobuf::util::MessageDifferencer;
  struct Answer {
    std::string ref_id;
    Frames frames;
    Error err;
    int status;
    ErrorSource source;
  };
  // Fresh frames each time: an answer made of them is the encoder's alone to
  // consume, where one sharing `answers`' frames must be copied from.
  auto fresh = [] {
    // The entries go for the edges of the encoding: large and small frames side by side, an answer
    // with no frames, text with quotes and a non-ASCII letter, an empty refId, an invalid status,
    // and a refId of 200 bytes, whose length no longer fits the single byte that protobuf uses up
    // to 127.
    return std::vector<Answer>{
        {"A", {largeFrame("", 2000), sampleFrame("A")}, {}, 0, ErrorSource::kNone},
        {"B", {}, connectionRefused(), 0, ErrorSource::kDownstream},
        {"C", {largeFrame("C", 5)}, Error::New("partial: \u00e9 \"quoted\""), 206, ErrorSource::kPlugin},
        {"", {sampleFrame()}, {}, 700, ErrorSource::kNone},
        {std::string(200, 'r'), {largeFrame("long", 100000)}, {}, 204, ErrorSource::kNone},
    };
  };
  const std::vector<Answer> answers = fresh();
  auto expected = [](const std::vector<Answer>& list, DataFrameFormat format) {
    pluginv2::QueryDataResponse msg;
    for (const auto& a : list) {
      pluginv2::DataResponse& dr = (*msg.mutable_responses())[a.ref_id];
      for (const auto& f : a.frames) {
        // Works on a copy of the frame, because filling in the refId on the shared one would hide
        // whether the encoder does so itself.
        data::Frame named = *f;
        if (named.RefID.empty()) named.RefID = a.ref_id;
        dr.add_frames(format == DataFrameFormat::kArrow ? data::MarshalArrow(named).value()
                                                        : data::MarshalJSON(named).value());
      }
      if (a.err) dr.set_error(a.err.Message());
      DataResponse r;
      r.Error = a.err;
      r.Status = a.status;
      // The status comes from the library's own rule, so this test compares the encoding and not
      // the rule, which StatusAndSourceRules covers.
      dr.set_status(ProtobufStatus(r));
      dr.set_errorsource(std::string(ErrorSourceText(a.source)));
      dr.set_format(ConvertToProtobuf(format));
    }
    return msg;
  };
  // Passing a list that the caller keeps leaves the frames shared with it, while passing a
  // temporary moves them, so that the response is their one owner. The encoder is run with both
  // kinds.
  auto answer = [](std::vector<Answer> list) {
    QueryDataResponse resp;
    for (auto& a : list) resp.Responses[a.ref_id] = {std::move(a.frames), a.err, a.status, a.source};
    return resp;
  };
  for (auto format : {DataFrameFormat::kArrow, DataFrameFormat::kJSON}) {
    SCOPED_TRACE(format == DataFrameFormat::kArrow ? "arrow" : "json");
    grpc::ByteBuffer bytes;
    ASSERT_TRUE(EncodeQueryDataResponse(answer(answers), format, &bytes));
    pluginv2::QueryDataResponse got;
    ASSERT_TRUE(got.ParseFromString(kv::test::Flatten(bytes)));
    const pluginv2::QueryDataResponse want = expected(answers, format);
    std::string diff;
    // The entries of a protobuf map have no fixed order on the wire, so the full answer is
    // compared as a message, and the differences are collected for the failure text.
    MessageDifferencer differ;
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(got, want)) << diff;

    grpc::ByteBuffer consumed;
    ASSERT_TRUE(EncodeQueryDataResponse(answer(fresh()), format, &consumed));
    // Both answers hold equal entries, so whether the encoder may take over the frames must not
    // change a single byte.
    EXPECT_TRUE(kv::test::Flatten(consumed) == kv::test::Flatten(bytes));

    for (size_t i = 0; i < answers.size(); ++i) {
      const Answer& a = answers[i];
      // With a single refId there is no map order left to differ, so here the bytes themselves
      // must match what protobuf writes.
      const std::string want_one = expected({a}, format).SerializeAsString();
      grpc::ByteBuffer one;
      ASSERT_TRUE(EncodeQueryDataResponse(answer({a}), format, &one));
      EXPECT_TRUE(kv::test::Flatten(one) == want_one) << a.ref_id;
      grpc::ByteBuffer one_consumed;
      ASSERT_TRUE(EncodeQueryDataResponse(answer({fresh()[i]}), format, &one_consumed));
      EXPECT_TRUE(kv::test::Flatten(one_consumed) == want_one) << a.ref_id << ", consumed";
    }
  }
}

// Each frame is let go once its bytes exist, also before the next frame of
// its query is encoded (the links the frames share are written from the
// encoder's own copy), while the bytes handed to gRPC, its own column memory
// among them, stay readable for as long as gRPC holds them.
TEST(QueryAnswer, EncodingReleasesTheFramesAndKeepsTheBytes) {
  // The same link configuration goes on the column of each frame, with a URL of over 3000
  // characters, so the shared metadata is of a noticeable size.
  data::FieldConfig linked;
  linked.Links.push_back(data::DataLink{.Title = "View in portal", .TargetBlank = true,
                                        .URL = "https://portal.localhost/#blade/x?q=" + std::string(3000, 'q')});
  Frames frames;
  std::vector<std::string> want;
  // Weak pointers watch the frames without keeping them alive; a shared_ptr kept here would make
  // the check for release below fail.
  std::vector<std::weak_ptr<data::Frame>> watch;
  std::vector<const void*> columns;
  for (size_t i = 0; i < 3; ++i) {
    // The row counts differ, 1000 to 1002, so frames that were swapped or repeated would not match
    // their expected bytes.
    auto f = largeFrame("A", 1000 + i);
    f->Fields[0]->SetConfig(linked);
    // The expected bytes must be made now, since the frame will be gone once the answer is
    // encoded.
    want.push_back(data::MarshalArrow(*f).value());
    watch.push_back(f);
    // Just the address is kept, for comparison with the slices later; it does not hold the memory.
    columns.push_back(f->Fields[0]->Values().data());
    frames.push_back(std::move(f));
  }
  QueryDataResponse resp;
  resp.Responses["A"].Frames = std::move(frames);
  grpc::ByteBuffer bytes;
  // The response is moved in, which makes the encoder the owner of the frames and lets it drop
  // them as it goes.
  ASSERT_TRUE(EncodeQueryDataResponse(std::move(resp), DataFrameFormat::kArrow, &bytes));
  for (const auto& w : watch) EXPECT_TRUE(w.expired()) << "a frame outlived its encoding";
  // The columns went to gRPC as they were, not as a copy.
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(bytes.Dump(&slices).ok());
  for (const void* column : columns) {
    // A slice that starts at the column's own address proves that the memory was handed over;
    // equal content alone would not tell it from a copy.
    EXPECT_TRUE(std::any_of(slices.begin(), slices.end(), [&](const grpc::Slice& s) { return s.begin() == column; }));
  }
  pluginv2::QueryDataResponse got;
  ASSERT_TRUE(got.ParseFromString(kv::test::Flatten(bytes)));
  ASSERT_EQ(got.responses().at("A").frames_size(), 3);
  // Read after the frames are gone, so this also shows that the slices keep the column memory
  // alive by themselves.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(got.responses().at("A").frames(i) == want[i]) << "frame " << i;
}

// The series of one answer share their time field: it goes to gRPC as it
// is, for every series, and outlives the frames.
TEST(QueryAnswer, ASharedTimeFieldGoesOutAsItIs) {
  std::vector<data::Time> times;
  for (int64_t i = 0; i < 1000; ++i) times.push_back(data::Time(std::chrono::minutes(i)));
  // One field object goes into the three frames below, so they share a single block of time
  // values.
  auto time = data::NewField("time", std::nullopt, times);
  const void* time_bytes = time->Values().data();
  QueryDataResponse resp;
  std::vector<std::string> want;
  for (int s = 0; s < 3; ++s) {
    // The value column is filled with the series number, so the three frames differ although their
    // time column is the same.
    auto f = data::NewFrame("", time, data::NewField("value", std::nullopt, std::vector<double>(1000, s)));
    f->RefID = "A";
    want.push_back(data::MarshalArrow(*f).value());
    resp.Responses["A"].Frames.push_back(std::move(f));
  }
  // Gives up the test's own reference. From here on the frames hold the field, and after encoding
  // just the reply's slices can keep its memory.
  time.reset();
  grpc::ByteBuffer bytes;
  ASSERT_TRUE(EncodeQueryDataResponse(std::move(resp), DataFrameFormat::kArrow, &bytes));
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(bytes.Dump(&slices).ok());
  // The count is one slice per series, three in total, each starting at the same address: neither
  // copied nor merged into one.
  EXPECT_EQ(std::count_if(slices.begin(), slices.end(), [&](const grpc::Slice& s) { return s.begin() == time_bytes; }),
            3);
  pluginv2::QueryDataResponse got;
  ASSERT_TRUE(got.ParseFromString(kv::test::Flatten(bytes)));
  ASSERT_EQ(got.responses().at("A").frames_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(got.responses().at("A").frames(i) == want[i]) << "frame " << i;
}

TEST(QueryAnswer, WholeAnswerFailures) {
  QueryDataResponse nil_frame;
  // The valid frame comes first, so the test shows that one null frame fails the whole answer and
  // is not skipped.
  nil_frame.Responses["A"].Frames = {sampleFrame(), nullptr};
  auto r = ConvertToProtobuf(nil_frame, DataFrameFormat::kArrow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "frame can not be nil");

  QueryDataResponse ok;
  ok.Responses["A"].Frames = {sampleFrame()};
  // A number outside the known formats must be refused, since the reply would otherwise be
  // labelled with a format its frames do not have.
  auto bad_format = ConvertToProtobuf(ok, static_cast<DataFrameFormat>(2));
  ASSERT_FALSE(bad_format.has_value());
  EXPECT_EQ(bad_format.error().Message(), "unsupported data frame format");

  // Nothing of a failed answer reaches the reply, also when queries before
  // the failing one were encoded.
  QueryDataResponse late_nil;
  late_nil.Responses["A"].Frames = {largeFrame("A", 5000)};
  late_nil.Responses["B"].Frames = {nullptr};
  grpc::ByteBuffer bytes;
  auto st = EncodeQueryDataResponse(std::move(late_nil), DataFrameFormat::kArrow, &bytes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "frame can not be nil");
  // The buffer was never filled, so gRPC still regards it as invalid; a partly written reply would
  // make it valid.
  EXPECT_FALSE(bytes.Valid());
}

TEST(QueryAnswer, ErrorResponseWithErrorSource) {
  const Error down = DownstreamError(Error::New("throttled"));
  // The mark sits on the inner error and must be found through the wrapping. The status is left at
  // 0, to be worked out when the answer is converted.
  const DataResponse r = ErrorResponseWithErrorSource(Error::Wrap("metrics", down));
  EXPECT_EQ(r.Error.Message(), "metrics: throttled");
  EXPECT_EQ(r.ErrorSource, ErrorSource::kDownstream);
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(r.Frames.empty());
  // An error without a mark gets no source at all here; it is not taken to be the plugin's.
  EXPECT_EQ(ErrorResponseWithErrorSource(Error::New("x")).ErrorSource, ErrorSource::kNone);
}

// An error of the call itself decides first, then the errors of the single answers. Among those a
// failure outranks a cancellation whichever comes first, which is why the mixed case appears in
// both orders.
TEST(QueryAnswer, RequestStatus) {
  // Makes one answer per error under the names R0, R1 and so on. An empty Error stands for an
  // answer that succeeded.
  auto responses = [](std::vector<Error> errs) {
    QueryDataResponse resp;
    for (size_t i = 0; i < errs.size(); ++i) resp.Responses["R" + std::to_string(i)].Error = errs[i];
    return resp;
  };
  // Wrapped, so the cancellation must be recognised by what the error contains and not by its
  // outer text.
  const Error cancelled = Error::Wrap("query", ErrCanceled());
  const Error failed = Error::New("boom");
  struct Case {
    const char* name;
    std::optional<QueryDataResponse> resp;
    Error err;
    RequestStatus want;
  } cases[] = {
      {"no response, no error", std::nullopt, {}, RequestStatus::kOk},
      {"call cancelled", std::nullopt, cancelled, RequestStatus::kCancelled},
      {"call failed", responses({}), failed, RequestStatus::kError},
      {"all fine", responses({{}, {}}), {}, RequestStatus::kOk},
      {"one cancelled", responses({{}, cancelled}), {}, RequestStatus::kCancelled},
      {"error beats cancelled", responses({cancelled, failed}), {}, RequestStatus::kError},
      {"cancelled after error", responses({failed, cancelled}), {}, RequestStatus::kError},
  };
  for (const auto& c : cases) {
    // A missing response is passed as a null pointer, which the function has to accept together
    // with an empty error.
    EXPECT_EQ(RequestStatusFromQueryDataResponse(c.resp ? &*c.resp : nullptr, c.err), c.want) << c.name;
  }
}

// Serves a DataServer on loopback and calls it as the host does.
class DataServerTest : public ::testing::Test {
 protected:
  // Must run before a call is made, since it creates the stub. To start again within one test,
  // shut down and reset the server first, because the service it uses is replaced here.
  void Start(std::shared_ptr<QueryDataHandler> handler, std::shared_ptr<QueryChunkedDataHandler> chunked = nullptr) {
    service_ = std::make_unique<DataServer>(std::move(handler), std::move(chunked));
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free one, so parallel test runs do not collide. The chosen
    // port is written to `port` when the server starts, and stays 0 if binding failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub_ = pluginv2::Data::NewStub(channel_);
  }
  void TearDown() override {
    // The pointer is null when a test has already stopped its server or has not started one.
    if (server_) server_->Shutdown();
  }

  // Sends the smallest useful request, one query "A" with JSON as the format. The reply goes to
  // `out`, and the status is returned so that failing calls can be examined too.
  grpc::Status Query(pluginv2::QueryDataResponse* out) {
    pluginv2::QueryDataRequest req;
    auto* q = req.add_queries();
    q->set_refid("A");
    req.set_format(pluginv2::JSON);
    grpc::ClientContext ctx;
    return stub_->QueryData(&ctx, req, out);
  }

  // Sends `bytes` as they stand as the QueryData request.
  grpc::Status QueryWithBytes(const std::string& bytes) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer reply;
    grpc::ClientContext ctx;
    // The path has to name the service and method as the server registered them. With ByteBuffer
    // as the message type, gRPC sends the bytes without building or checking a request, which a
    // generated stub would not allow.
    const grpc::internal::RpcMethod method("/pluginv2.Data/QueryData", grpc::internal::RpcMethod::NORMAL_RPC);
    return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer, grpc::ByteBuffer, grpc::ByteBuffer>(
        channel_.get(), method, &ctx, request, &reply);
  }

  // Declared before the server on purpose: members are destroyed in reverse order, so the server
  // goes first and does not outlive the service it calls.
  std::unique_ptr<DataServer> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> stub_;
};

// A handler whose calls fail with `err`, which is captured by value and so outlives the caller's
// copy. Chunked tests also use it to fill the place of the query handler they do not call.
std::shared_ptr<QueryDataHandler> failingWith(Error err) {
  return std::make_shared<QueryDataHandlerFunc>(
      [err](const Context&, const QueryDataRequest&) -> Result<QueryDataResponse> { return Fail(err); });
}

// An error that the handler returns fails the gRPC call. Its source, when one is known, travels as
// an ErrorInfo detail beside the message, where the host can read it without parsing text.
TEST_F(DataServerTest, HandlerErrorsCarryTheirSourceAsErrorInfo) {
  struct Case {
    const char* name;
    Error err;
    std::string want_source;  // empty: no detail
  } cases[] = {
      {"downstream", DownstreamError(Error::New("azure said no")), "downstream"},
      {"plugin", Error::Wrap("decode", PluginError(Error::New("azure said no"))), "plugin"},
      {"time-out without a mark", Error::WithFacts("azure said no", ErrorFacts{.timeout = true}), "downstream"},
      {"unmarked", Error::New("azure said no"), ""},
  };
  for (const auto& c : cases) {
    Start(failingWith(c.err));
    pluginv2::QueryDataResponse out;
    const grpc::Status st = Query(&out);
    // The code is the same for each source; the difference lies in the details alone.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_EQ(st.error_message(), c.err.Message()) << c.name;
    if (c.want_source.empty()) {
      // With no known source the details stay empty, so the host is not given a guess.
      EXPECT_TRUE(st.error_details().empty()) << c.name;
    } else {
      // By gRPC convention the details hold a serialized google.rpc.Status, which repeats the code
      // and message of the call. Code 2 below is UNKNOWN, the same as the outer one.
      google::rpc::Status decoded;
      ASSERT_TRUE(decoded.ParseFromString(st.error_details())) << c.name;
      EXPECT_EQ(decoded.code(), 2) << c.name;
      EXPECT_EQ(decoded.message(), c.err.Message()) << c.name;
      ASSERT_EQ(decoded.details_size(), 1) << c.name;
      google::rpc::ErrorInfo info;
      // UnpackTo fails if the packed type is not ErrorInfo, so the type is checked before the
      // metadata is read.
      ASSERT_TRUE(decoded.details(0).UnpackTo(&info)) << c.name << ": " << decoded.details(0).type_url();
      EXPECT_EQ(decoded.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");
      EXPECT_EQ(info.metadata_size(), 1) << c.name;
      EXPECT_EQ(info.metadata().at("errorSource"), c.want_source) << c.name;
    }
    // The next case starts another server and replaces the service object, so this server has to
    // be gone before that.
    server_->Shutdown();
    server_.reset();
  }
}

TEST_F(DataServerTest, AnswersInTheRequestedFormat) {
  Start(std::make_shared<QueryDataHandlerFunc>(
      [](const Context&, const QueryDataRequest& req) -> Result<QueryDataResponse> {
        QueryDataResponse resp;
        // The frames have no refId and must take it from the query, which the JSON check at the
        // end looks for.
        for (const auto& q : req.Queries) resp.Responses[q.RefID].Frames = {sampleFrame()};
        return resp;
      }));
  pluginv2::QueryDataResponse out;
  ASSERT_TRUE(Query(&out).ok());
  const auto& a = out.responses().at("A");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.format(), pluginv2::JSON);
  ASSERT_EQ(a.frames_size(), 1);
  EXPECT_NE(a.frames(0).find(R"("refId":"A")"), std::string::npos) << a.frames(0);
}

// Arrow answers of several queries, with files well beyond one gRPC frame,
// reach the host as the files themselves.
TEST_F(DataServerTest, LargeArrowAnswersArriveWhole) {
  Start(std::make_shared<QueryDataHandlerFunc>(
      [](const Context&, const QueryDataRequest& req) -> Result<QueryDataResponse> {
        QueryDataResponse resp;
        // 40000 doubles are 320000 bytes per large frame, against a default HTTP/2 frame of 16384.
        // The three answers together come to just under a million bytes, within gRPC's default
        // receive limit of 4 MB.
        for (const auto& q : req.Queries) resp.Responses[q.RefID].Frames = {largeFrame("", 40000), sampleFrame()};
        return resp;
      }));
  pluginv2::QueryDataRequest req;
  for (const char* ref_id : {"A", "B", "C"}) req.add_queries()->set_refid(ref_id);
  req.set_format(pluginv2::ARROW);
  pluginv2::QueryDataResponse out;
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub_->QueryData(&ctx, req, &out).ok());
  ASSERT_EQ(out.responses_size(), 3);
  for (const char* ref_id : {"A", "B", "C"}) {
    SCOPED_TRACE(ref_id);
    const auto& r = out.responses().at(ref_id);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.format(), pluginv2::ARROW);
    ASSERT_EQ(r.frames_size(), 2);
    // Compared whole, without printing half a megabyte on a mismatch.
    EXPECT_TRUE(r.frames(0) == data::MarshalArrow(*largeFrame(ref_id, 40000)).value());
    // The handler left the refId out, so the expected frame is built with the query's refId to
    // match what the encoder fills in.
    EXPECT_TRUE(r.frames(1) == data::MarshalArrow(*sampleFrame(ref_id)).value());
  }
}

// What the host sends reaches the handler whole, in a context that carries
// the host's trace identity (the first traceparent sent) and its metadata.
TEST_F(DataServerTest, HandlerGetsTheWholeRequestAndTheHostsTraceContext) {
  // Filled by the handler and read after the call has returned, when the server's request is gone,
  // so what is kept here must own its data.
  std::optional<QueryDataRequest> seen;
  std::string trace_id, span_id;
  std::vector<std::string> tenant;
  Start(std::make_shared<QueryDataHandlerFunc>(
      [&](const Context& ctx, const QueryDataRequest& req) -> Result<QueryDataResponse> {
        seen = req;
        const auto sc = tracing::SpanFromContext(ctx)->GetSpanContext();
        trace_id = sc.trace_id.Hex();
        span_id = sc.span_id.Hex();
        tenant = IncomingMetadataValues(ctx, "Tenantid");
        // The client sends the key in lower case, as gRPC requires; the different spelling here
        // checks that the lookup ignores case.
        return QueryDataResponse{};
      }));
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_pluginid("korvane-azure-monitor-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_uid("az-uid");
  ds->set_jsondata(R"({"azureCredentials":{"authType":"clientsecret","clientId":"a-client-id-of-some-length"}})");
  (*ds->mutable_decryptedsecurejsondata())["azureClientSecret"] = "a-secret-longer-than-a-short-string";
  (*pc->mutable_korvaneconfig())["KV_INSTANCE_FEATURE_TOGGLES_ENABLE"] = "idForwarding,pluginsForceTls13";
  (*req.mutable_headers())["X-Dashboard-Uid"] = "dashboard-uid-of-some-length";
  for (const char* ref_id : {"A", "B"}) {
    auto* q = req.add_queries();
    q->set_refid(ref_id);
    q->set_querytype("Azure Monitor");
    q->set_intervalms(60000);
    q->mutable_timerange()->set_fromepochms(1714521600000);
    // The range is one day: 1714608000000 - 1714521600000 = 86400000 ms. Odd or equal bounds would
    // hide a mix-up of the two ends less well than distinct ones show it.
    q->mutable_timerange()->set_toepochms(1714608000000);
    q->set_json(R"({"azureMonitor":{"metricName":"Percentage CPU","timeGrain":"PT1M"}})");
  }
  req.set_format(pluginv2::JSON);
  grpc::ClientContext ctx;
  // Two values go out under the same key, with different ids, so the checks below can tell which
  // one was used. It has to be the first.
  ctx.AddMetadata("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  ctx.AddMetadata("traceparent", "00-11111111111111111111111111111111-2222222222222222-01");
  ctx.AddMetadata("tenantid", "stack-7");
  pluginv2::QueryDataResponse out;
  ASSERT_TRUE(stub_->QueryData(&ctx, req, &out).ok());

  ASSERT_TRUE(seen);
  // Converting the request back and comparing it with the one sent covers its fields in one step,
  // so a field lost on the way in or out shows up in the printed message.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ConvertToProtobuf(*seen), req))
      << ConvertToProtobuf(*seen).DebugString();
  // The settings were sent without a type; it is filled in from the plugin id.
  EXPECT_EQ(seen->PluginContext.DataSourceInstanceSettings->Type, "korvane-azure-monitor-datasource");
  EXPECT_EQ(trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  // This is the span id from the header, so the handler's context holds the host's span itself and
  // not a new one below it.
  EXPECT_EQ(span_id, "00f067aa0ba902b7");
  EXPECT_EQ(tenant, std::vector<std::string>{"stack-7"});
}

// Bytes that are not the request fail the call as gRPC's own reading
// does, without reaching the handler.
TEST_F(DataServerTest, BytesThatAreNotARequestFailTheCall) {
  bool called = false;
  Start(std::make_shared<QueryDataHandlerFunc>([&](const Context&, const QueryDataRequest&) -> Result<QueryDataResponse> {
    called = true;
    return QueryDataResponse{};
  }));
  const std::string garbage("\x0a\xff\xff\xff\xff\x0f", 6);  // a length beyond the bytes
  const grpc::Status st = QueryWithBytes(garbage);
  // INTERNAL marks a request that could not be read, as opposed to UNKNOWN, which stands for an
  // error returned by the handler.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  EXPECT_FALSE(called);
}

// A request sent in a form the direct reader leaves to the message parser
// (here the context in two parts, which the parser merges) reaches the
// handler as the parser reads it.
TEST_F(DataServerTest, RequestsInAnyWireFormReachTheHandlerAlike) {
  std::optional<QueryDataRequest> seen;
  Start(std::make_shared<QueryDataHandlerFunc>([&](const Context&, const QueryDataRequest& req) -> Result<QueryDataResponse> {
    seen = req;
    return QueryDataResponse{};
  }));
  pluginv2::QueryDataRequest first, second;
  first.mutable_plugincontext()->set_pluginid("korvane-azure-monitor-datasource");
  first.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_uid("az-uid");
  first.add_queries()->set_refid("A");
  second.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_name("Azure");
  second.set_format(pluginv2::JSON);
  // Protobuf reads concatenated messages as one: nested messages are merged field by field and
  // repeated fields are appended. The result therefore has the uid from the first part and the
  // name from the second.
  const std::string bytes = first.SerializeAsString() + second.SerializeAsString();
  pluginv2::QueryDataRequest merged;
  ASSERT_TRUE(merged.ParseFromString(bytes));
  // Makes sure that the input really exercises merging; a reader in which the second settings
  // replaced the first would have lost this uid.
  ASSERT_EQ(merged.plugincontext().datasourceinstancesettings().uid(), "az-uid");

  const grpc::Status st = QueryWithBytes(bytes);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(seen);
  // The reference goes through the same two conversions as the request the handler got, so values
  // that converting fills in are equal on both sides.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ConvertToProtobuf(*seen),
                                                                 ConvertToProtobuf(ConvertFromProtobuf(merged))))
      << ConvertToProtobuf(*seen).DebugString();
  EXPECT_EQ(seen->PluginContext.DataSourceInstanceSettings->Type, "korvane-azure-monitor-datasource");
}

// A request large enough to arrive in several pieces reaches the handler whole.
TEST_F(DataServerTest, LargeRequestsArriveWhole) {
  std::optional<QueryDataRequest> seen;
  Start(std::make_shared<QueryDataHandlerFunc>([&](const Context&, const QueryDataRequest& req) -> Result<QueryDataResponse> {
    seen = req;
    return QueryDataResponse{};
  }));
  pluginv2::QueryDataRequest req;
  req.mutable_plugincontext()->set_pluginid("korvane-azure-monitor-datasource");
  std::string text;
  // Grows past 1 MiB, so two queries make a request of a little over 2 MiB, still below gRPC's
  // default limit of 4 MB. The running number makes a lost or misplaced piece visible, which
  // repeated filler would not.
  for (int i = 0; text.size() < (1 << 20); ++i) text += "segment " + std::to_string(i) + " ";
  for (const char* ref_id : {"A", "B"}) {
    auto* q = req.add_queries();
    q->set_refid(ref_id);
    // The refId at the end of the text makes the two queries differ in their last bytes, so one
    // taken for the other would be noticed.
    q->set_json(R"({"text":")" + text + ref_id + "\"}");
  }
  req.set_format(pluginv2::JSON);
  pluginv2::QueryDataResponse out;
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub_->QueryData(&ctx, req, &out).ok());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ConvertToProtobuf(*seen),
                                                                 ConvertToProtobuf(ConvertFromProtobuf(req))));
}

TEST_F(DataServerTest, UnknownFormatFailsTheCall) {
  Start(std::make_shared<QueryDataHandlerFunc>(
      [](const Context&, const QueryDataRequest& req) -> Result<QueryDataResponse> {
        QueryDataResponse resp;
        for (const auto& q : req.Queries) resp.Responses[q.RefID].Frames = {sampleFrame()};
        return resp;
      }));
  pluginv2::QueryDataRequest req;
  req.add_queries()->set_refid("A");
  // Proto3 enums are open, so the number 7 travels to the server unchanged and the refusal has to
  // come from the encoding of the answer.
  req.set_format(static_cast<pluginv2::DataFrameFormat>(7));
  pluginv2::QueryDataResponse out;
  grpc::ClientContext ctx;
  const grpc::Status st = stub_->QueryData(&ctx, req, &out);
  EXPECT_FALSE(st.ok()) << "answered in some format anyway";
  EXPECT_EQ(st.error_message(), "unsupported data frame format");
  // The handler had produced frames by then; none of them may reach the client with the failure.
  EXPECT_TRUE(out.responses().empty());
}

TEST_F(DataServerTest, ChunkedWithoutHandlerAnswers501) {
  Start(failingWith(Error::New("unused")));
  grpc::ClientContext ctx;
  pluginv2::QueryChunkedDataRequest req;
  auto reader = stub_->QueryChunkedData(&ctx, req);
  std::vector<pluginv2::QueryChunkedDataResponse> got;
  pluginv2::QueryChunkedDataResponse msg;
  while (reader->Read(&msg)) got.push_back(msg);
  // The stream ends normally. The missing handler is reported as a message with status 501, so a
  // client must look at the messages and not just at the final status.
  EXPECT_TRUE(reader->Finish().ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status(), 501);
}

TEST_F(DataServerTest, ChunkedHandlerStreamsFramesAndEnrichedErrors) {
  auto chunked = std::make_shared<QueryChunkedDataHandlerFunc>(
      [](const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& w) -> kv::Status {
        for (const auto& q : req.Queries) {
          // A failed write ends the handler with that status, since nothing more can be sent on
          // the stream.
          if (auto st = w.WriteFrame(ctx, q.RefID, "f0", sampleFrame()); !st) return st;
          // Passes status 0, so the writer has to work it out: the refused connection inside the
          // marked error gives the 502 checked below.
          if (auto st = w.WriteError(ctx, q.RefID, 0, DownstreamError(connectionRefused())); !st) return st;
        }
        // Fails after the messages were written. They still arrive, and the error comes as the
        // final status of the stream.
        return Fail(DownstreamError(Error::New("stream broke")));
      });
  Start(failingWith(Error::New("unused")), chunked);
  grpc::ClientContext ctx;
  pluginv2::QueryChunkedDataRequest req;
  req.add_queries()->set_refid("Q");
  req.set_format(pluginv2::JSON);
  auto reader = stub_->QueryChunkedData(&ctx, req);
  std::vector<pluginv2::QueryChunkedDataResponse> got;
  pluginv2::QueryChunkedDataResponse msg;
  while (reader->Read(&msg)) got.push_back(msg);
  // Finish comes after Read has returned false, when the messages are drained and the final status
  // is available.
  const grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "stream broke");
  // The error was marked downstream, so it carries details just as a failed unary call does.
  EXPECT_FALSE(st.error_details().empty());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].refid(), "Q");
  EXPECT_EQ(got[0].frameid(), "f0");
  // The frame was written without a refId and takes the one given to WriteFrame.
  EXPECT_NE(got[0].frame().find(R"("refId":"Q")"), std::string::npos);
  EXPECT_EQ(got[1].status(), 502);
  EXPECT_EQ(got[1].errorsource(), "downstream");
}

}  // namespace
}  // namespace kv::sdk::backend
