/*
 * Runs real HTTP exchanges through Transport and checks both ends: the Response or error the
 * caller gets, and the request as a server saw it. Most tests talk to an in-process fake server
 * whose routes and scripted faults decide the answer, and whose request log gives ports, headers
 * and bodies. Tests about exact bytes use a small raw socket server instead, which records a
 * request before it answers, so a finished exchange can be looked up at once. Several tests change
 * proxy or certificate variables of the process around the making of a transport, so the order of
 * setting, making and restoring is part of what they check.
 */
#include "sdk/httpclient/transport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakeazure/certs.h"
#include "fakeazure/server.h"
#include "tests/support/process_stats.h"

namespace kv::sdk::httpclient {
namespace {

using fakeazure::Fault;
using namespace std::chrono_literals;

// The fake's CA is trusted the way every client of the plugin trusts extra
// roots: through SSL_CERT_FILE, read when a transport is made.
const bool kTrustFakeCA = [] {
  // Runs during static initialization, before a test can make the first transport and have the
  // roots read. The bool exists only to give this call a place to run.
  setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
  return true;
}();

// Gives each test a server and a transport of its own, so the connection pool and the request log
// start out empty and ports or counts seen in one test owe nothing to another.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakeazure::Server::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so tests may use server_ and
    // transport_ without checking them.
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Route("GET", "/hello", [](fakeazure::Call& c) { fakeazure::ReplyJSON(c.res, 200, R"({"hello":"world"})"); });
    auto t = Transport::New(PlainTransportOptions());
    ASSERT_TRUE(t) << t.error().Message();
    transport_ = *t;
  }

  // Sends a GET through the fixture's transport. A limit of 0 leaves the body unlimited; a
  // positive one is the number of body bytes the caller accepts.
  Result<Response> Get(const std::string& path, const Context& ctx = Context::Background(), int64_t limit = 0) {
    Request req;
    req.url = server_->BaseURL() + path;
    req.max_response_bytes = limit;
    return transport_->RoundTrip(ctx, req);
  }

  // Sends kWave exchanges at once to a route that answers none of them
  // before all have arrived, so each holds a connection of its own.
  void RunWave(Transport& t) {
    // A test may run several waves against the same server, so the route is added by the first one
    // only.
    if (!wave_route_) {
      wave_route_ = true;
      server_->Route("GET", "/wave", [this](fakeazure::Call& c) {
        ++arrived_;
        // Holds each handler until the count reaches a multiple of kWave, here 12, so no
        // connection comes free for another exchange of the same wave. The wait gives up after 500
        // * 10 ms = 5 s, so a transport that sends fewer at once slows the test down but does not
        // hang it.
        for (int i = 0; i < 500 && arrived_.load() % kWave != 0; ++i) std::this_thread::sleep_for(10ms);
        fakeazure::ReplyJSON(c.res, 200, "{}");
      });
    }
    // Resetting is sound here because the earlier wave's threads were joined after their answers
    // came, and a handler stops reading the counter before it answers.
    arrived_ = 0;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWave; ++i) {
      threads.emplace_back([&] {
        Request req;
        req.url = server_->BaseURL() + "/wave";
        if (t.RoundTrip(Context::Background(), req)) ++ok;
      });
    }
    // The threads hold references to ok and t, so they must be finished before ok is read and
    // before this function returns.
    for (auto& th : threads) th.join();
    // A fatal assertion leaves only this helper, not the test that called it; callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(ok, kWave);
  }

  static constexpr int kWave = 12;
  std::unique_ptr<fakeazure::Server> server_;
  TransportPtr transport_;
  // Atomic because the server runs the handlers of one wave concurrently.
  std::atomic<int> arrived_{0};
  bool wave_route_ = false;
};

// Recognizes a reused connection by the client's port as the server sees it: three requests of one
// transport share a port, and the fourth, sent by another transport, comes from a different one.
TEST_F(TransportTest, KeepsConnectionsAliveWithinATransportOnly) {
  for (int i = 0; i < 3; ++i) {
    auto r = Get("/hello");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"hello":"world"})");
  }
  auto other = Transport::New(PlainTransportOptions());
  ASSERT_TRUE(other);
  Request req;
  req.url = server_->BaseURL() + "/hello";
  ASSERT_TRUE((*other)->RoundTrip(Context::Background(), req));

  auto seen = server_->RequestsTo("/hello");
  // Three requests through the fixture's transport and one through the second; the log keeps them
  // in the order sent, which the indexes below rely on.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
  EXPECT_NE(seen[2].remote_port, seen[3].remote_port) << "a second transport has its own pool";
}

TEST_F(TransportTest, DecodesCompressedAnswers) {
  // The long run of blanks makes the encoded form much shorter than the 2017 bytes of the body, so
  // an answer that was cut to its encoded length would not compare equal.
  const std::string body = R"({"value":[)" + std::string(2000, ' ') + "1,2,3]}";
  for (const std::string encoding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(encoding);
    Fault f;
    f.status = 200;
    f.body = body;
    f.encoding = encoding;
    f.content_type = "application/json";
    f.times = 1;
    // Scripted anew for each coding, with one request per round, so each request meets the coding
    // of its own round.
    server_->Script("/encoded", f);
    auto r = Get("/encoded");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, body);
    EXPECT_FALSE(r->header.Has("Content-Encoding")) << "the body is no longer encoded";
  }
}

// A body whose length is not announced (chunked), or outgrows the length
// of its encoded form, arrives whole, cut exactly at a limit, and with the
// room after it that decoders need to take it without a copy.
TEST_F(TransportTest, BodiesOfUnannouncedLengthArriveWhole) {
  // Builds a body whose content depends on the position. The letters step by 7, and i / 251 shifts
  // them by one more every 251 bytes: index 0 gives 'a', 1 gives 'h', 251 gives 'q'. Without that
  // shift the pattern would repeat every 26 bytes, and a block misplaced by a multiple of 26 would
  // go unnoticed.
  const auto bytes = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
  };
  server_->Route("GET", "/chunked/([0-9]+)/([0-9]+)", [&](fakeazure::Call& c) {
    // Shared ownership, because the provider below is called after this handler has returned and
    // still needs the bytes.
    const auto body = std::make_shared<std::string>(bytes(std::stoul(c.groups[0])));
    const size_t piece = std::stoul(c.groups[1]);
    // Called again with a growing offset until it reports the end. For /chunked/100/7 it writes
    // fourteen pieces of 7 bytes, then one of 2, then calls done().
    c.res.set_chunked_content_provider("application/json", [body, piece](size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) {
        sink.write(body->data() + offset, std::min(piece, body->size() - offset));
      } else {
        sink.done();
      }
      return true;
    });
  });
  // Here a length is announced, but it is that of the gzip form, so the decoded body outgrows it
  // and the receiver cannot size its buffer from the header.
  server_->Route("GET", "/packed/([0-9]+)", [&](fakeazure::Call& c) {
    c.res.set_header("Content-Encoding", "gzip");
    c.res.set_content(fakeazure::EncodeBody(bytes(std::stoul(c.groups[0])), "gzip").value_or(""), "application/json");
  });
  struct Case {
    std::string path;
    size_t size;
    int64_t limit;
  };
  // Sizes sit just past round powers of two (16385 is 16384 + 1, 1048579 is 1048576 + 3) to force
  // growth near the end. The limit 131072 is exactly two pieces of 65536, so that cut falls
  // between pieces, while 100000 falls inside a piece of 7000.
  const Case cases[] = {
      {"/chunked/1/1", 1, 0},
      {"/chunked/100/7", 100, 0},
      {"/chunked/16385/4096", 16385, 0},
      {"/chunked/200000/7000", 200000, 0},
      {"/chunked/1048579/16384", 1048579, 0},
      {"/chunked/200000/7000", 200000, 100000},
      {"/chunked/200000/65536", 200000, 131072},
      {"/packed/300000", 300000, 0},
      {"/packed/300000", 300000, 250001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    auto r = Get(c.path, Context::Background(), c.limit);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 200);
    // Limits count decoded bytes: the packed body of 300000 with limit 250001 must yield 250001
    // bytes, however short its gzip form is.
    const size_t want = c.limit > 0 ? static_cast<size_t>(c.limit) : c.size;
    ASSERT_EQ(r->body.size(), want);
    EXPECT_TRUE(r->body == bytes(c.size).substr(0, want)) << "the body's bytes differ";
    // Each limit in the table is smaller than its body, so having a limit and ending with
    // body_error coincide here.
    EXPECT_EQ(static_cast<bool>(r->body_error), c.limit > 0);
    // The spare room of 64 bytes is required of the large bodies only; the cases of 1, 100 and
    // 16385 bytes are not held to it.
    if (want > 70000) {
      EXPECT_GE(r->body.capacity(), want + 64);
    }
  }
}

// A context can end an exchange in two ways, by cancellation and by its deadline, and each must
// surface as its own error. Both act after 150 ms on an answer that takes 5 s.
TEST_F(TransportTest, ContextEndsASlowExchange) {
  Fault slow;
  slow.delay = 5s;
  slow.status = 200;
  slow.body = "{}";
  server_->Script("/slow", slow);

  struct Case {
    const char* name;
    bool cancel;
  };
  for (const Case& c : {Case{"cancelled", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background();
    std::function<void()> cancel;
    std::thread canceller;
    if (c.cancel) {
      auto [child, fn] = ctx.WithCancel();
      ctx = child;
      cancel = fn;
      // The cancellation has to come from another thread, since this one is blocked inside Get by
      // then.
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(150ms);
        cancel();
      });
    } else {
      ctx = ctx.WithTimeout(150ms);
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = Get("/slow", ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the assertions: a fatal one returns from the test, and destroying a
    // std::thread that is still joinable terminates the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.cancel ? ErrCanceled() : ErrDeadlineExceeded())) << r.error().Message();
    // The bound lies between the 150 ms at which the context ends and the 5 s delay of the answer,
    // with ample room for a slow machine.
    EXPECT_LT(took, 4s) << "the exchange must not wait for the answer";
  }
}

// The transport's own limit on waiting for the head is kept apart from a context's deadline: the
// error carries the timeout fact but is not ErrDeadlineExceeded, as the context here has no
// deadline.
TEST_F(TransportTest, ResponseHeaderTimeoutIsATimeout) {
  Fault slow;
  slow.delay = 3s;
  slow.status = 200;
  server_->Script("/slow", slow);
  auto opts = PlainTransportOptions();
  opts.ResponseHeaderTimeout = 200ms;
  auto t = Transport::New(opts);
  ASSERT_TRUE(t);
  Request req;
  req.url = server_->BaseURL() + "/slow";
  auto r = (*t)->RoundTrip(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(AnyFacts(r.error(), [](const ErrorFacts& f) { return f.timeout; })) << r.error().Message();
}

// The limit is inclusive: with a limit of 10, a body of 11 bytes is cut to ten and marked, while
// one of exactly 10 passes without an error.
TEST_F(TransportTest, ResponseLimitStopsTheRead) {
  Fault eleven;
  eleven.status = 200;
  eleven.body = "12345678901";
  server_->Script("/eleven", eleven);
  Fault ten = eleven;
  ten.body = "1234567890";
  server_->Script("/ten", ten);

  // The exchange succeeds; reading the body delivers the first ten bytes,
  // then the error.
  auto over = Get("/eleven", Context::Background(), 10);
  ASSERT_TRUE(over) << over.error().Message();
  EXPECT_EQ(over->status, 200);
  EXPECT_EQ(over->body, "1234567890");
  EXPECT_TRUE(Is(over->body_error, ErrResponseTooLarge()));
  // The exchange itself counts as successful, so a caller learns of the cut only through
  // body_error or through ReadBody, which fails.
  EXPECT_FALSE(over->ReadBody());

  auto at = Get("/ten", Context::Background(), 10);
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->body, "1234567890");
  EXPECT_FALSE(at->body_error);

  Fault big;
  big.kind = Fault::Kind::kOversized;
  // 5 MiB against a limit of 1 MiB, so the cut also has to work when the body arrives in many
  // reads.
  big.size = 5 << 20;
  server_->Script("/big", big);
  auto huge = Get("/big", Context::Background(), 1 << 20);
  ASSERT_TRUE(huge) << huge.error().Message();
  EXPECT_EQ(huge->body.size(), size_t{1} << 20);
  EXPECT_TRUE(Is(huge->body_error, ErrResponseTooLarge()));
}

// Checks that callers can tell failures apart by the facts attached to an error instead of by its
// text: a refused connection, a reset, a body cut short and a URL that cannot be requested.
TEST_F(TransportTest, NetworkFailuresCarryTheirFacts) {
  // A port nobody listens on: bind, read the port, close.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one; getsockname then writes the
  // chosen number back into addr.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/token";
  auto refused = transport_->RoundTrip(Context::Background(), req);
  ASSERT_FALSE(refused);
  // The facts are read from the outermost error itself here, whereas the checks further down use
  // AnyFacts.
  const ErrorFacts* f = refused.error().Facts();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sys_errno, ECONNREFUSED);
  EXPECT_TRUE(f->network_op);
  EXPECT_TRUE(f->url_error);
  EXPECT_NE(refused.error().Message().find("Post \"http://127.0.0.1:"), std::string::npos) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos) << refused.error().Message();

  Fault reset;
  reset.kind = Fault::Kind::kReset;
  server_->Script("/reset", reset);
  auto r = Get("/reset");
  ASSERT_FALSE(r);
  // A reset may show up as ECONNRESET or as an early end of the stream, so either fact is
  // accepted.
  EXPECT_TRUE(AnyFacts(r.error(), [](const ErrorFacts& f) { return f.sys_errno == ECONNRESET || f.eof; }))
      << r.error().Message();

  Fault cut;
  cut.kind = Fault::Kind::kTruncated;
  server_->Script("/cut", cut);
  auto t = Get("/cut");
  ASSERT_FALSE(t);
  EXPECT_TRUE(AnyFacts(t.error(), [](const ErrorFacts& f) { return f.eof && f.network_op; })) << t.error().Message();

  Request bad;
  // A scheme the transport does not serve is a fault of the URL, so url_error is set and
  // network_op is not.
  bad.url = "ftp://localhost/file";
  auto u = transport_->RoundTrip(Context::Background(), bad);
  ASSERT_FALSE(u);
  EXPECT_TRUE(AnyFacts(u.error(), [](const ErrorFacts& f) { return f.url_error && !f.network_op; }));
}

// Takes one request through transports that differ only in their TLS options: unrelated root, the
// same root with verification off, the right root, and then two sets of options that must already
// fail in Transport::New.
TEST_F(TransportTest, TrustedRootsAndTLSOptions) {
  // A CA option replaces every other root: the fake's certificate no longer verifies.
  auto other = fakeazure::MakeClientCertificate("unrelated CA", "x");
  ASSERT_TRUE(other);
  auto opts = PlainTransportOptions();
  opts.TLS = TLSOptions{.CACertificate = other->cert_pem};
  auto strict = Transport::New(opts);
  ASSERT_TRUE(strict) << strict.error().Message();
  Request req;
  req.url = server_->BaseURL() + "/hello";
  auto r = (*strict)->RoundTrip(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(AnyFacts(r.error(), [](const ErrorFacts& f) { return f.tls_verification; })) << r.error().Message();

  // Keeps the unrelated root that has just failed, so the success below can only come from
  // verification being skipped.
  opts.TLS->InsecureSkipVerify = true;
  auto lax = Transport::New(opts);
  ASSERT_TRUE(lax);
  EXPECT_TRUE((*lax)->RoundTrip(Context::Background(), req));

  opts.TLS = TLSOptions{.CACertificate = server_->CAPem()};
  auto own = Transport::New(opts);
  ASSERT_TRUE(own);
  EXPECT_TRUE((*own)->RoundTrip(Context::Background(), req));

  opts.TLS = TLSOptions{.CACertificate = "not a certificate"};
  auto broken = Transport::New(opts);
  // Malformed PEM is reported when the transport is made, not by its first exchange.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "failed to parse TLS CA PEM certificate");

  auto client = fakeazure::MakeClientCertificate("client", "x");
  auto mismatched = fakeazure::MakeClientCertificate("client2", "x");
  // Each half is well formed, but the key belongs to another certificate; the pair is refused when
  // the transport is made.
  opts.TLS = TLSOptions{.ClientCertificate = client->cert_pem, .ClientKey = mismatched->key_pem};
  EXPECT_FALSE(Transport::New(opts));
}

// SSL_CERT_FILE is read once per process: a transport made after the file
// has gone still trusts what it held.
TEST_F(TransportTest, TrustedRootFileIsReadOncePerProcess) {
  // The file holds the same CA the fake server uses, so both transports work whether the process
  // reads its roots from this copy or has read them in an earlier test.
  const std::string copy = ::testing::TempDir() + "transport_roots_once.pem";
  {
    std::FILE* f = std::fopen(copy.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string pem = server_->CAPem();
    ASSERT_EQ(std::fwrite(pem.data(), 1, pem.size(), f), pem.size());
    std::fclose(f);
  }
  // Copied into a string because the pointer getenv returns may no longer be valid once setenv
  // changes the variable. It is not null, as kTrustFakeCA has set the variable.
  const std::string saved = std::getenv("SSL_CERT_FILE");
  setenv("SSL_CERT_FILE", copy.c_str(), 1);
  auto first = Transport::New(PlainTransportOptions());
  std::remove(copy.c_str());
  auto second = Transport::New(PlainTransportOptions());
  // Restored before the assertions, so that a failure cannot leave the variable pointing at the
  // removed file for later tests.
  setenv("SSL_CERT_FILE", saved.c_str(), 1);
  ASSERT_TRUE(first && second);
  Request req;
  req.url = server_->BaseURL() + "/hello";
  for (auto* t : {&*first, &*second}) {
    auto r = (*t)->RoundTrip(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Message();
  }
}

// Two promises to the caller: a 302 is handed back as it came, Location included, and a request
// reaches the server without headers the caller did not set.
TEST_F(TransportTest, SendsTheRequestAsGivenAndDoesNotFollowRedirects) {
  Fault moved;
  moved.status = 302;
  moved.headers = {{"Location", "/hello"}};
  server_->Script("/moved", moved);
  server_->Route("PUT", "/echo", [](fakeazure::Call& c) { fakeazure::ReplyJSON(c.res, 201, c.req.body); });

  auto r = Get("/moved");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.Get("Location"), "/hello");
  EXPECT_EQ(r->Status(), "302 Found");
  // The Location names a route that exists, so a transport that followed it would have left an
  // entry in the log.
  EXPECT_TRUE(server_->RequestsTo("/hello").empty());

  Request put;
  put.method = "PUT";
  put.url = server_->BaseURL() + "/echo?x=1";
  put.body = "payload";
  put.header.Set("X-Custom", "v1");
  // Changes the Host header only; the connection still goes to the address in the URL.
  put.host = "alias.localhost";
  auto e = transport_->RoundTrip(Context::Background(), put);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->status, 201);
  EXPECT_EQ(e->body, "payload");
  auto seen = server_->RequestsTo("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].header.Get("X-Custom"), "v1");
  EXPECT_EQ(seen[0].header.Get("Host"), "alias.localhost");
  EXPECT_FALSE(seen[0].header.Has("Accept")) << "no header the caller did not set";
  EXPECT_FALSE(seen[0].header.Has("Content-Type"));
}

// A request of the parts a table of cases gives.
Request requestOf(std::string method, std::string url, std::string body, std::string host, bool keep_encoding) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.host = std::move(host);
  req.keep_content_encoding = keep_encoding;
  return req;
}

// One after the other, the requests of a transport share its handle: each
// must go out exactly as it was given, with nothing left over from the one
// before (method, body, host, headers, decoding, scheme).
TEST(TransportHandleReuse, EachRequestGoesOutAsGiven) {
  // One server answers over both TLS and plain HTTP, so a single transport can be made to switch
  // scheme between requests.
  fakeazure::Server::Options so;
  so.plain_http = true;
  auto server = fakeazure::Server::Start(so);
  ASSERT_TRUE(server) << server.error().Message();
  auto& s = **server;
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
    // The answer names the method that arrived, so a wrong method shows in the response as well as
    // in the log.
    s.Route(method, "/echo", [](fakeazure::Call& c) { fakeazure::ReplyJSON(c.res, 200, "\"" + c.req.method + "\""); });
  }
  const std::string packed = R"({"value":[)" + std::string(500, ' ') + "1]}";
  s.Route("GET", "/packed", [&](fakeazure::Call& c) {
    c.res.set_header("Content-Encoding", "gzip");
    c.res.set_content(fakeazure::EncodeBody(packed, "gzip").value_or(""), "application/json");
  });
  auto t = Transport::New(PlainTransportOptions());
  ASSERT_TRUE(t) << t.error().Message();

  struct Case {
    const char* name;
    std::string method, url, body, host, header;
    bool keep_encoding = false;
    std::string want_method, want_body, want_host, want_header;
    bool want_encoded = false;
  };
  const std::string https = s.BaseURL(), http = s.PlainURL();
  const std::string https_host = https.substr(https.find("://") + 3), http_host = http.substr(http.find("://") + 3);
  // The order is the test: each case follows one that leaves something behind. GET comes after
  // HEAD and again after a POST with body, host and header; https comes after http; decoding comes
  // after a request that kept the encoding. Moving a case can make its check meaningless.
  const Case cases[] = {
      {"head", "HEAD", https + "/echo", "", "", "", false, "HEAD", "", https_host, ""},
      {"get after head", "GET", https + "/echo", "", "", "", false, "GET", "", https_host, ""},
      {"post", "POST", https + "/echo", "a=1", "alias.localhost", "X-Once: 1", false, "POST", "a=1", "alias.localhost", "1"},
      {"get after post", "", https + "/echo", "", "", "", false, "GET", "", https_host, ""},
      {"put", "PUT", https + "/echo?x=1", "p", "", "", false, "PUT", "p", https_host, ""},
      {"delete", "DELETE", https + "/echo", "", "", "", false, "DELETE", "", https_host, ""},
      {"plain http", "GET", http + "/echo", "", "", "", false, "GET", "", http_host, ""},
      {"patch over http", "PATCH", http + "/echo", "q", "", "", false, "PATCH", "q", http_host, ""},
      {"back to https", "GET", https + "/echo", "", "", "", false, "GET", "", https_host, ""},
      {"raw encoding", "GET", https + "/packed", "", "", "", true, "GET", "", https_host, ""},
      {"decoded again", "GET", https + "/packed", "", "", "", false, "GET", "", https_host, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared in each round, so the single entry expected below is the request of this case.
    s.ClearRequests();
    Request req = requestOf(c.method, c.url, c.body, c.host, c.keep_encoding);
    // Takes the value out of "X-Once: 1": the separator is at index 6, so the value starts at 8.
    // The cases that give no header must then show none at the server, even right after the POST.
    if (!c.header.empty()) req.header.Set("X-Once", c.header.substr(c.header.find(": ") + 2));
    auto r = (*t)->RoundTrip(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 200);
    const auto seen = s.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.want_method);
    EXPECT_EQ(seen[0].body, c.want_body);
    EXPECT_EQ(seen[0].header.Get("Host"), c.want_host);
    EXPECT_EQ(seen[0].header.Get("X-Once"), c.want_header);
    EXPECT_EQ(seen[0].tls, c.url.starts_with("https:"));
    // A GET without a body must not announce a length; one left from an earlier POST would show up
    // here even though the body itself compares equal.
    if (c.want_method == "GET" && c.want_body.empty()) {
      EXPECT_FALSE(seen[0].header.Has("Content-Length")) << "a body of an earlier request went along";
    }
    if (c.url.ends_with("/packed")) {
      EXPECT_EQ(r->header.Has("Content-Encoding"), c.keep_encoding);
      // With keep_content_encoding the caller gets the gzip bytes, which must differ from the
      // plain text; without it the decoded text must match exactly.
      EXPECT_EQ(r->body == packed, !c.keep_encoding);
    } else if (c.want_method != "HEAD") {
      EXPECT_EQ(r->body, "\"" + c.want_method + "\"");
    } else {
      EXPECT_TRUE(r->body.empty());
    }
  }
}

// A handle keeps the origin it was last sent to: a request to another
// host, or one whose URL libcurl must be given whole (a dot segment), must
// still reach the host of its own URL.
TEST(TransportHandleReuse, EachRequestReachesItsOwnHost) {
  // Both servers are alive at once and serve the same path, so the name in the answer is what
  // tells which one was reached.
  std::vector<std::unique_ptr<fakeazure::Server>> servers;
  for (const char* name : {"first", "second"}) {
    auto server = fakeazure::Server::Start();
    ASSERT_TRUE(server) << server.error().Message();
    (*server)->Route("GET", "/echo", [name](fakeazure::Call& c) { fakeazure::ReplyJSON(c.res, 200, std::string("\"") + name + "\""); });
    servers.push_back(std::move(*server));
  }
  auto t = Transport::New(PlainTransportOptions());
  ASSERT_TRUE(t) << t.error().Message();
  // Alternates between the servers and between the two URL forms, so that each form follows the
  // other on a changed host. The path /a/../echo collapses to /echo, which is why the one route
  // answers it too.
  const struct {
    size_t server;
    std::string path;
  } steps[] = {{0, "/echo"}, {1, "/echo?x=1"}, {1, "/echo"}, {0, "/a/../echo"}, {0, "/echo"},
               {1, "/a/../echo"}, {0, "/echo"}};
  for (const auto& step : steps) {
    const std::string url = servers[step.server]->BaseURL() + step.path;
    SCOPED_TRACE(url);
    Request req;
    req.url = url;
    auto r = (*t)->RoundTrip(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, step.server == 0 ? "\"first\"" : "\"second\"");
  }
}

// Measures how many handlers are busy at the same moment, once with a limit of one connection and
// once with 0, which sets no limit.
TEST_F(TransportTest, ConnectionLimitPerHost) {
  std::atomic<int> in_flight{0}, most{0};
  server_->Route("GET", "/busy", [&](fakeazure::Call& c) {
    const int now = ++in_flight;
    int seen = most.load();
    // Raises the maximum without a lock. When another handler gets in between, the failed exchange
    // reloads seen: with now at 2 and seen at 1, a concurrent store of 3 makes seen 3 and the loop
    // ends.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Long enough for the exchanges of the other threads to overlap with this one if the transport
    // lets them.
    std::this_thread::sleep_for(300ms);
    --in_flight;
    fakeazure::ReplyJSON(c.res, 200, "{}");
  });
  for (int64_t limit : {int64_t{1}, int64_t{0}}) {
    SCOPED_TRACE(limit);
    most = 0;
    auto opts = PlainTransportOptions();
    opts.Timeouts.MaxConnsPerHost = limit;
    auto t = Transport::New(opts);
    ASSERT_TRUE(t);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        Request req;
        req.url = server_->BaseURL() + "/busy";
        if ((*t)->RoundTrip(Context::Background(), req)) ++ok;
      });
    }
    for (auto& th : threads) th.join();
    // The limit delays exchanges but does not fail them: all three must succeed in both rounds.
    EXPECT_EQ(ok, 3);
    if (limit == 1) {
      EXPECT_EQ(most, 1);
    } else {
      // Only some overlap is required, not all three at once, since the threads may start at
      // different moments.
      EXPECT_GT(most, 1);
    }
  }
}

// Connections opened for concurrent exchanges stay in the pool for the next
// wave, up to the idle limit.
TEST_F(TransportTest, PoolKeepsTheConnectionsOfConcurrentExchanges) {
  struct Case {
    int64_t max_idle;
    size_t most_connections;  // after two waves
  };
  // The first wave opens 12 connections. With no limit (0) or a roomy one (100) the second wave
  // reuses them all, leaving 12. With 2 kept idle, the second wave reuses 2 and opens 10 more,
  // which makes 12 + 10 = 22, or 2 * kWave - 2.
  for (const Case& c : {Case{0, kWave}, Case{100, kWave}, Case{2, 2 * kWave - 2}}) {
    SCOPED_TRACE(c.max_idle);
    auto opts = PlainTransportOptions();
    opts.Timeouts.MaxIdleConns = c.max_idle;
    auto t = Transport::New(opts);
    ASSERT_TRUE(t);
    server_->ClearRequests();
    for (int wave = 0; wave < 2; ++wave) ASSERT_NO_FATAL_FAILURE(RunWave(**t));
    // Each client port stands for one connection, so the size of the set counts connections and
    // not requests.
    std::set<int> ports;
    for (const auto& r : server_->RequestsTo("/wave")) ports.insert(r.remote_port);
    EXPECT_GE(ports.size(), static_cast<size_t>(kWave)) << "the exchanges of a wave ran at once";
    EXPECT_LE(ports.size(), c.most_connections) << "connections opened across two waves";
  }
}

// A burst leaves its handles and connections in the pool only for the idle
// timeout: each holds descriptors, which would otherwise stay for good.
TEST_F(TransportTest, IdleHandlesAndConnectionsExpire) {
  auto opts = PlainTransportOptions();
  opts.Timeouts.IdleConnTimeout = 1s;
  auto t = Transport::New(opts);
  ASSERT_TRUE(t);
  auto get = [&] {
    Request req;
    req.url = server_->BaseURL() + "/hello";
    return (*t)->RoundTrip(Context::Background(), req).has_value();
  };
  ASSERT_TRUE(get());
  // Taken after a first exchange, so the count already includes the handle and the connection that
  // one request leaves in the pool.
  const int before = test::OpenFileDescriptors(getpid());
  ASSERT_NO_FATAL_FAILURE(RunWave(**t));
  // The fake server runs in this process, so the count covers both ends of each connection, and a
  // kept burst adds at least one descriptor per exchange.
  EXPECT_GE(test::OpenFileDescriptors(getpid()), before + kWave) << "the burst's connections were not kept";
  // libcurl counts a connection's idle time in whole seconds.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(get());  // an exchange closes what expired
  // The fake closes its ends once it reads the end of each connection.
  for (int i = 0; i < 50 && test::OpenFileDescriptors(getpid()) > before + 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_LE(test::OpenFileDescriptors(getpid()), before + 2) << "descriptors before the burst: " << before << "\n"
                                                           << test::DescriptorKinds(getpid());
}

// The cases cover the choice by scheme, the entries of NO_PROXY, and loopback hosts, which bypass
// the proxy without being listed.
TEST(ProxyFromEnvironment, ChoosesByScheme) {
  struct Env {
    const char* name;
    const char* value;
  };
  const Env env[] = {{"HTTPS_PROXY", "proxy.example:3128"}, {"HTTP_PROXY", "http://plain-proxy:80"},
                     {"NO_PROXY", "skip.example,.internal.example,10.0.0.0/8"}};
  for (const auto& e : env) setenv(e.name, e.value, 1);
  struct Case {
    const char* url;
    const char* proxy;
  };
  const Case cases[] = {
      {"https://management.azure.com/x", "http://proxy.example:3128"},
      {"http://api.example/x", "http://plain-proxy:80"},
      {"https://localhost:8443/", ""},
      {"https://westeurope.metrics.localhost/", ""},
      {"https://127.0.0.1:9/", ""},
      {"https://skip.example/", ""},
      {"https://a.skip.example/", ""},
      {"https://deep.internal.example/", ""},
      {"https://10.1.2.3/", ""},
      {"https://notskip.example/", "http://proxy.example:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyFromEnvironment(c.url), c.proxy) << c.url;
  // Unset so that transports made by later tests do not pick up these proxies. The check below
  // shows that the function reads the environment at each call.
  for (const auto& e : env) unsetenv(e.name);
  EXPECT_EQ(ProxyFromEnvironment("https://management.azure.com/x"), "");
}

// A plain HTTP server on loopback that keeps the head (and body) of every
// request as the peer sent it, byte for byte, and answers each with an
// empty 200 that closes the connection.
class RawRequestServer {
 public:
  // If a socket call fails, base_ stays empty and no thread is started, which ok() reports. The
  // thread starts last, once the address and listener it works with are in place.
  RawRequestServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free one, and getsockname below reads back which it was.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 ||
        ::listen(listener_, 16) != 0) {
      return;
    }
    socklen_t len = sizeof addr_;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len);
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(addr_.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  // The thread sits in accept, so it is woken by a connection that sends nothing and then joined.
  // The listener is closed only after that, when no one uses it any more.
  ~RawRequestServer() {
    if (thread_.joinable()) {
      // An empty connection is the server's signal to stop.
      const int wake = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(wake, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
      ::close(wake);
      thread_.join();
    }
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return !base_.empty(); }
  const std::string& base() const { return base_; }
  // Every request so far, head and body.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // After RoundTrip has returned, this is the request it sent, provided no other exchange runs at
  // the same time.
  std::string last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? std::string() : requests_.back();
  }

 private:
  // Serves one connection after the other, so requests are stored in the order their connections
  // were accepted. It returns when accept fails or when a connection closes without sending a
  // byte.
  void serve() {
    for (;;) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      std::string in;
      char buf[4096];
      // npos means that the end of the head has not been seen yet; afterwards it holds the full
      // length of the request.
      size_t want = std::string::npos;
      for (;;) {
        // One request per connection: the answer closes it.
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        // The peer closed or the read failed; whatever arrived until then is still recorded.
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        const size_t head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        if (want == std::string::npos) {
          // The 4 covers the blank line's "\r\n\r\n". With the head ending at 100 and a
          // Content-Length of 3, want becomes 104 and then 107.
          want = head_end + 4;
          const std::string head = in.substr(0, head_end);
          if (const size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
            // 18 is the length of "\r\nContent-Length: ", so the number is parsed from right
            // behind it. The search is case-sensitive and expects the spelling libcurl writes.
            want += std::strtoul(head.c_str() + at + 18, nullptr, 10);
          }
        }
        if (in.size() >= want) break;
      }
      if (in.empty()) {
        ::close(conn);
        return;
      }
      {
        // Stored before the answer is sent: once the client has its response, last() is certain to
        // return this request.
        std::lock_guard lock(mu_);
        requests_.push_back(in);
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  int listener_ = -1;
  sockaddr_in addr_{};
  std::string base_;
  std::thread thread_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// The request up to its first line break; when there is none, find returns npos and the whole text
// comes back.
std::string requestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// What goes on the request line: a plain server on loopback reads it as the
// peer gets it, for URLs with and without the parts libcurl rewrites.
TEST(TransportRequestLine, TargetIsThePathAndQueryOfTheURL) {
  // Declared before the transports, so it is destroyed after them.
  RawRequestServer server;
  ASSERT_TRUE(server.ok());
  const std::string& base = server.base();
  auto t = Transport::New(PlainTransportOptions());
  ASSERT_TRUE(t) << t.error().Message();
  const std::string long_query = "filter=" + std::string(3000, 'a') + "%20and%20b";
  struct Case {
    std::string path, want;
  };
  // Pairs of what follows the base URL and the target expected on the wire. Fragments are dropped,
  // dot segments are resolved, a missing path becomes "/", and a bare "?" stays. Percent escapes
  // such as %2F go out untouched, and names like ".b" or "c.." are not dot segments.
  std::vector<Case> cases = {
      {"/subscriptions/s/metrics?api-version=2021-05-01&timespan=a%2Fb", "/subscriptions/s/metrics?api-version=2021-05-01&timespan=a%2Fb"},
      {"/q?" + long_query, "/q?" + long_query},
      {"?x=1", "/?x=1"},
      {"", "/"},
      {"/p#fragment", "/p"},
      {"/p?q=1#fragment", "/p?q=1"},
      {"/a/./b/../c?q=1", "/a/c?q=1"},
      {"/a/..", "/"},
      {"/a/.b/c..", "/a/.b/c.."},
      {"/p?", "/p?"},
      {"/abcdefghijklmn?q=1", "/abcdefghijklmn?q=1"},
  };
  // Bytes libcurl rewrites or refuses, at each place of an eight- and a
  // sixteen-byte step and past it: the URL goes to libcurl whole, and the
  // line (or the refusal) is libcurl's.
  for (size_t at = 1; at < 18; ++at) {
    // Each pair is the raw insertion and how it is sent. The blank and 0x7f are refused, the two
    // bytes of the accented letter are percent-encoded, and the backslash passes as it is.
    for (const auto& [raw, sent] : std::vector<std::pair<std::string, std::string>>{
             {" ", ""}, {"\x7f", ""}, {"\xc3\xa9", "%c3%a9"}, {"\\", "\\"}}) {
      std::string path = "/abcdefghijklmnop";
      std::string want = path;
      // The path has 17 characters, so positions 1 to 17 run from just behind the slash to the
      // very end. At position 1 the accented letter gives "/%c3%a9abc" and so on.
      path.insert(at, raw);
      want.insert(at, sent);
      cases.push_back({path + "?q=1", sent.empty() ? "" : want + "?q=1"});
    }
  }
  for (const auto& c : cases) {
    Request req;
    req.url = base + c.path;
    auto r = (*t)->RoundTrip(Context::Background(), req);
    if (c.want.empty()) {
      // libcurl refuses the URL: nothing is sent.
      ASSERT_FALSE(r) << c.path;
      EXPECT_NE(r.error().Message().find("URL using bad/illegal format"), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(requestLine(server.last()), "GET " + c.want + " HTTP/1.1") << c.path;
  }

  // Through an HTTP proxy (the same server plays it) the target is the
  // whole URL; a loopback host is reached directly. The environment counts
  // as it was when the transport was made, and one handle switches between
  // the two forms in either order.
  setenv("HTTP_PROXY", base.c_str(), 1);
  // Made while HTTP_PROXY is set and used after it is unset, so the exchanges below pass only if
  // the transport keeps the proxy it found when it was made.
  auto proxied = Transport::New(PlainTransportOptions());
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(proxied) << proxied.error().Message();
  // Proxied and direct targets alternate. The proxied hosts need not exist, since the server
  // playing the proxy answers for them.
  const struct {
    std::string url, want;
  } via_proxy[] = {
      {"http://proxied.example/a?x=1", "http://proxied.example/a?x=1"},
      {base + "/direct?y=2", "/direct?y=2"},
      {"http://proxied.example/a?x=1", "http://proxied.example/a?x=1"},
      {"http://other.example/", "http://other.example/"},
      {base + "/direct", "/direct"},
  };
  for (const auto& c : via_proxy) {
    Request req;
    req.url = c.url;
    auto r = (*proxied)->RoundTrip(Context::Background(), req);
    ASSERT_TRUE(r) << c.url << ": " << r.error().Message();
    EXPECT_EQ(requestLine(server.last()), "GET " + c.want + " HTTP/1.1") << c.url;
  }

  // A proxy given in the options is skipped for the hosts of "no_proxy" (or
  // "NO_PROXY") as the environment named them when the transport was made.
  TransportOptions explicit_proxy = PlainTransportOptions();
  explicit_proxy.Proxy = base;
  setenv("no_proxy", "127.0.0.1", 1);
  auto bypassing = Transport::New(explicit_proxy);
  unsetenv("no_proxy");
  ASSERT_TRUE(bypassing) << bypassing.error().Message();
  // Made after no_proxy is gone, with the same options, so the environment at that moment is the
  // only difference between the two transports.
  auto through = Transport::New(explicit_proxy);
  ASSERT_TRUE(through) << through.error().Message();
  // Set after both transports exist, so it must change nothing: "through" still has to use the
  // proxy.
  setenv("NO_PROXY", "127.0.0.1", 1);
  // Proxy and target are the same server, so only the request line tells the routes apart: the
  // path alone when reached directly, the whole URL when sent through the proxy.
  for (const auto& [transport, want] : {std::pair{*bypassing, std::string("/np?z=1")}, std::pair{*through, base + "/np?z=1"}}) {
    Request req;
    req.url = base + "/np?z=1";
    auto r = transport->RoundTrip(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(requestLine(server.last()), "GET " + want + " HTTP/1.1");
  }
  unsetenv("NO_PROXY");
}


// The bytes of a request as libcurl writes them when it is handed the whole
// request the plain way: the full URL, every header as a list line, its own
// "Accept-Encoding" for every coding it decodes, and blanks for the headers
// it would add by itself. The transport cuts corners in how it hands a
// request over; what goes on the wire must be these bytes.
std::string sentByPlainCurl(const Request& req, const std::string& proxy) {
  // Returns libcurl's error text if the exchange fails. The bytes themselves are not returned; the
  // caller reads them from the server that received them.
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, req.keep_content_encoding ? 0L : 1L);
  const std::string method = req.method.empty() ? "GET" : req.method;
  // A body that is present is sent with any method but HEAD, and POST, PUT and PATCH count as
  // sending one even when it is empty.
  const bool sends_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  curl_slist* list = nullptr;
  for (const auto& [name, values] : req.header) {
    // For libcurl "Name;" means a header sent with an empty value, whereas "Name:" would remove
    // it. Passing a C string also ends a value at its first NUL, so "a\0b" goes out as "a".
    for (const auto& v : values) list = curl_slist_append(list, (v.empty() ? name + ";" : name + ": " + v).c_str());
  }
  if (!req.host.empty()) list = curl_slist_append(list, ("Host: " + req.host).c_str());
  // A name with a colon and no value keeps libcurl from adding its own default; it is used only
  // where the caller gave no such header.
  if (!req.header.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (!req.header.Has("Expect")) list = curl_slist_append(list, "Expect:");
  if (sends_body && !req.header.Has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The size is given explicitly so that libcurl does not measure the body as a C string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // libcurl keeps this pointer without copying the data, so req.body must stay unchanged until
    // the transfer is done.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    // Setting the fields turns the request into a POST; this replaces only the word on the request
    // line, also for a GET that carries a body.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const CURLcode rc = curl_easy_perform(easy);
  // Freed only after the transfer, because libcurl uses the caller's list and does not copy it.
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  return rc == CURLE_OK ? "" : curl_easy_strerror(rc);
}

// Sends each request twice to the same server, first through the transport and then through plain
// libcurl, and compares the two recordings byte for byte. The expected text is therefore not
// written down anywhere and follows the libcurl in use.
TEST(TransportRequestBytes, SameAsLibcurlGivenTheWholeRequest) {
  RawRequestServer server;
  ASSERT_TRUE(server.ok());
  auto direct = Transport::New(PlainTransportOptions());
  ASSERT_TRUE(direct) << direct.error().Message();
  // The same server plays an HTTP proxy for hosts it is not.
  TransportOptions via_proxy = PlainTransportOptions();
  via_proxy.Proxy = server.base();
  auto proxied = Transport::New(via_proxy);
  ASSERT_TRUE(proxied) << proxied.error().Message();

  struct Case {
    const char* name;
    std::string method, url, body, host;
    // A list of pairs and not a map, so that one name can appear twice, as X-Multi does.
    std::vector<std::pair<std::string, std::string>> headers;
    bool keep_encoding = false;
    bool proxy = false;
  };
  const std::string base = server.base();
  const std::string token(900, 't');
  // The cases vary what may be handed to libcurl differently: no headers, headers libcurl treats
  // specially, empty or repeated values, a NUL, a separate host, each method with and without a
  // body, a URL with a dot segment, and a proxy.
  const Case cases[] = {
      {"bare get", "GET", base + "/a?x=1", "", "", {}},
      {"azure get", "GET", base + "/subscriptions/s/providers/microsoft.insights/metrics?api-version=2021-05-01&timespan=a%2Fb",
       "", "", {{"Authorization", "Bearer " + token}, {"User-Agent", "Korvane/1.0 (linux; amd64) p/1.0"}, {"X-Trace", "1"}}},
      {"own accept-encoding", "GET", base + "/a", "", "", {{"Accept-Encoding", "gzip"}, {"X-A", "1"}}},
      {"own accept and expect", "GET", base + "/a", "", "", {{"Accept", "application/json"}, {"Expect", "nothing"}}},
      {"host given", "GET", base + "/a", "", "alias.localhost", {{"X-A", "1"}}},
      {"empty value", "GET", base + "/a", "", "", {{"X-Empty", ""}, {"X-B", "2"}}},
      {"two values", "GET", base + "/a", "", "", {{"X-Multi", "1"}, {"X-Multi", "2"}}},
      {"headers libcurl looks at among others", "GET", base + "/a", "", "",
       {{"Accept", "a/b"}, {"Authorization", "Bearer x"}, {"Connection", "close"}, {"Cookie", "c=1"},
        {"Range", "bytes=0-1"}, {"Referer", "r"}, {"TE", "trailers"}, {"User-Agent", "u"}, {"X-Z", "z"}}},
      {"NUL in a value", "GET", base + "/a", "", "", {{"X-A", std::string("a\0b", 3)}, {"X-B", "2"}}},
      {"empty value between others", "GET", base + "/a", "", "", {{"X-A", "1"}, {"X-B", ""}, {"X-C", "3"}}},
      {"host header among others", "GET", base + "/a", "", "alias.localhost", {{"X-A", "1"}, {"X-Z", "2"}}},
      {"raw encoding", "GET", base + "/a", "", "", {}, true},
      {"post", "POST", base + "/q", "{\"query\":1}", "", {{"Content-Type", "application/json"}, {"Authorization", "Bearer x"}}},
      {"post with its length", "POST", base + "/q", "abc", "",
       {{"Authorization", "Bearer x"}, {"Content-Length", "3"}, {"Content-Type", "text/plain"}, {"X-A", "1"}}},
      {"post without type", "POST", base + "/q", "a=1", "", {}},
      {"empty post", "POST", base + "/q", "", "", {}},
      {"put", "PUT", base + "/q", "p", "", {{"X-A", "1"}}},
      {"patch", "PATCH", base + "/q", "p", "", {}},
      {"delete", "DELETE", base + "/q", "", "", {{"X-A", "1"}}},
      {"get with body", "GET", base + "/q", "b", "", {}},
      {"head", "HEAD", base + "/a", "", "", {{"X-A", "1"}}},
      {"whole url", "GET", base + "/a/../b?x=1", "", "", {{"X-A", "1"}}},
      {"through a proxy", "GET", "http://proxied.example/a?x=1", "", "", {{"Authorization", "Bearer x"}}, false, true},
      {"post through a proxy", "POST", "http://proxied.example/q", "a=1", "", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = requestOf(c.method, c.url, c.body, c.host, c.keep_encoding);
    // Add and not Set, which keeps both values of a repeated name.
    for (const auto& [name, value] : c.headers) req.header.Add(name, value);
    auto r = (c.proxy ? *proxied : *direct)->RoundTrip(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    // Must be read before the reference request is sent, as that one becomes the new last().
    const std::string sent = server.last();
    // A reference that failed may have sent nothing, and last() would then still return the
    // transport's own request and match itself.
    ASSERT_EQ(sentByPlainCurl(req, c.proxy ? base : ""), "");
    const std::string want = server.last();
    EXPECT_EQ(sent, want);
    // Guards the comparison: two requests that both lacked the header would be equal as well.
    EXPECT_NE(want.find("\r\nAccept-Encoding: "), std::string::npos) << "the reference sends one";
  }
}

}  // namespace
}  // namespace kv::sdk::httpclient
