/*
 * Sends real requests through the HTTP client's middleware pipeline to a fake HTTPS server and
 * checks both ends: what the server received and what the caller got back. A test builds Options,
 * has the provider assemble a client from them, and calls it with a Context that may carry
 * per-call settings such as limits, middlewares or a user agent. Log lines go to a capture shared
 * by the fixture, while metrics, the tracer provider and environment variables are process-wide,
 * so tests that touch those use labels of their own or put things back.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "fakeazure/certs.h"
#include "fakeazure/server.h"
#include "sdk/backend/call_info.h"
#include "sdk/backend/error_source.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/config/user_agent.h"
#include "sdk/crypto/crypto.h"
#include "sdk/httpclient/provider.h"
#include "sdk/metrics/registry.h"
#include "sdk/tracing/propagation.h"
#include "sdk/tracing/tracer.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_span_exporter.h"

namespace kv::sdk::httpclient {
namespace {

using fakeazure::Fault;
using namespace std::chrono_literals;

// Initialized before main runs, so the variable is set before the first test builds a client. The
// fake server's certificate is trusted only through it, unless a test gives a CA of its own.
const bool kTrustFakeCA = [] {
  setenv("SSL_CERT_FILE", fakeazure::SharedTestCA().ca_file.c_str(), 1);
  return true;
}();

// The user agent tests expect this name and version back as "test-plugin/1.2.3".
Result<PluginBuildInfo> testBuildInfo() { return PluginBuildInfo{"test-plugin", "1.2.3"}; }

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeazure::Server::Options o;
    // Adds a listener without TLS beside the HTTPS one. The redirect test uses its address,
    // PlainURL(), as a foreign origin.
    o.plain_http = true;
    auto s = fakeazure::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Route("GET", "/ok", [](fakeazure::Call& c) { fakeazure::ReplyJSON(c.res, 200, R"({"ok":true})"); });
    server_->Route("POST", "/ok", [](fakeazure::Call& c) { fakeazure::ReplyJSON(c.res, 200, R"({"ok":true})"); });
    sink_ = std::make_shared<kv::test::LogCapture>();
    // The default middlewares log into sink_, which is how tests see the warnings a request
    // causes.
    provider_ = std::make_shared<Provider>(
        ProviderOptions{TimeoutOptions{}, DefaultMiddlewares(testBuildInfo, log::Logger(sink_))});
  }

  // The labels come back in other places: the type in metric series, the uid in spans and log
  // lines, the name in log lines. Tests that compare those texts depend on these values.
  Options BaseOptions() const {
    Options o;
    o.Labels = {{"datasource_name", "My DS"}, {"datasource_uid", "uid-1"}, {"datasource_type", "pipeline-test"}};
    return o;
  }

  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure to build is
  // recorded here and the caller gets nullptr.
  ClientPtr NewClient(const Options& o) const {
    auto c = provider_->New(o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  // A client of the base options; "/eleven" answers 200 with 11 bytes.
  ClientPtr ElevenByteAnswer() {
    // Eleven bytes are one more than the limit of 10 used by the limit test, so a cut there drops
    // exactly the last "1".
    Fault eleven;
    eleven.status = 200;
    eleven.body = "12345678901";
    server_->Script("/eleven", eleven);
    return NewClient(BaseOptions());
  }

  // Sets no method; such a request reaches the server as a GET. A status like 404 or 503 still
  // gives a successful Result, and only a failed exchange gives an error.
  Result<Response> Get(const Client& client, const std::string& path, const Context& ctx = Context::Background()) {
    Request req;
    req.url = server_->BaseURL() + path;
    return client.Do(ctx, req);
  }

  std::unique_ptr<fakeazure::Server> server_;
  std::shared_ptr<kv::test::LogCapture> sink_;
  ProviderPtr provider_;
};

// A middleware of the options that records what the rest of the pipeline
// and the contextual middlewares see.
MiddlewarePtr setHeader(std::string name, std::string header, std::string value) {
  // The strings are captured by copy because the middleware runs long after this function has
  // returned.
  return MiddlewareFunc(std::move(name), [header, value](const Context& ctx, Request& req, const Next& next) {
    req.header.Set(header, value);
    return next(ctx, req);
  });
}

TEST_F(PipelineTest, MiddlewaresRunInListOrder) {
  Options o = BaseOptions();
  // The options' own middleware runs first; basic auth must then leave its
  // "Authorization" alone, and the fixed header replaces it afterwards.
  o.Middlewares.push_back(setHeader("first", "Authorization", "Bearer from-first"));
  // Three parts of the pipeline now have a value for "Authorization": the middleware above, these
  // credentials and the fixed header below. The last one to write it, the fixed header, is what
  // the server must see.
  o.BasicAuth = BasicAuthOptions{"user", "pw"};
  o.Header.Add("Authorization", "Custom wins");
  o.Header.Add("X-Fixed", "a");
  // Two values under one name: both must arrive, in this order, and together they replace the
  // "caller" value that the request brings along.
  o.Header.Add("X-Fixed", "b");
  auto client = NewClient(o);
  ASSERT_TRUE(client);

  // The call's outgoing middleware sits after "CustomHeaders" and
  // "UserAgent" and before the transport.
  base::Header seen_by_contextual;
  Context ctx = WithContextualMiddleware(
      Context::Background(), MiddlewareFunc("capture", [&](const Context& c, Request& req, const Next& next) {
        // The copy is taken before "X-From-Call" is added, so it shows the headers just as the
        // earlier middlewares left them. Capturing by reference works because Do returns only
        // after the middleware has run.
        seen_by_contextual = req.header;
        req.header.Set("X-From-Call", "yes");
        return next(c, req);
      }));
  Request req;
  req.url = server_->BaseURL() + "/ok";
  req.header.Set("X-Fixed", "caller");
  auto resp = client->Do(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);

  auto got = server_->RequestsTo("/ok");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.Get("Authorization"), "Custom wins");
  // Values returns a pointer, so this has to be an ASSERT: the next line dereferences it.
  ASSERT_NE(got[0].header.Values("X-Fixed"), nullptr);
  EXPECT_EQ(*got[0].header.Values("X-Fixed"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got[0].header.Get("X-From-Call"), "yes");
  EXPECT_EQ(seen_by_contextual.Get("Authorization"), "Custom wins");
  EXPECT_EQ(seen_by_contextual.Get("User-Agent"), "Korvane test-plugin/1.2.3");
}

// The call's outgoing middlewares run in the order they were added, each in
// front of the next; one may answer without going on, and the request after
// it runs the whole list again.
TEST_F(PipelineTest, ContextualMiddlewaresRunInTheOrderAdded) {
  auto client = NewClient(BaseOptions());
  ASSERT_TRUE(client);
  std::string trace;
  // Writes "name>" on the way in and "<name" on the way out, so the trace shows the nesting as
  // well as the order.
  const auto step = [&trace](std::string name) {
    // The return type is spelled out because one branch returns a Response and the other a Result,
    // which a lambda could not deduce.
    return MiddlewareFunc(name, [&trace, name](const Context& c, Request& req, const Next& next) -> Result<Response> {
      trace += name + ">";
      req.header.Add("X-Steps", name);
      // Answers without calling next, so "third" does not run, and returns before its own
      // "<second" is written. That gives "first>second><first".
      if (req.url.ends_with("/short") && name == "second") {
        Response r;
        r.status = 299;
        return r;
      }
      auto resp = next(c, req);
      trace += "<" + name;
      return resp;
    });
  };
  Context ctx = Context::Background();
  // Adding a middleware returns a new context, so ctx is reassigned to collect all three.
  for (const char* name : {"first", "second", "third"}) ctx = WithContextualMiddleware(ctx, step(name));

  Request req;
  req.url = server_->BaseURL() + "/ok";
  auto resp = client->Do(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(trace, "first>second>third><third<second<first");
  auto got = server_->RequestsTo("/ok");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_NE(got[0].header.Values("X-Steps"), nullptr);
  EXPECT_EQ(*got[0].header.Values("X-Steps"), (std::vector<std::string>{"first", "second", "third"}));

  trace.clear();
  req.url = server_->BaseURL() + "/short";
  resp = client->Do(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 299);
  EXPECT_EQ(trace, "first>second><first");
  // The server has no route for this path either, so the 299 can only have come from the
  // middleware.
  EXPECT_TRUE(server_->RequestsTo("/short").empty());
}

TEST_F(PipelineTest, BasicAuthAndHostHeader) {
  Options o = BaseOptions();
  // The colon in the password is deliberate: user and password are joined as "user:p:w", and the
  // receiver splits at the first colon, so it needs no escaping.
  o.BasicAuth = BasicAuthOptions{"user", "p:w"};
  // Changes only the header that is sent. The connection still goes to the address in the URL, or
  // the fake server would not get the request.
  o.Header.Add("Host", "renamed.example");
  auto client = NewClient(o);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Get(*client, "/ok"));
  auto got = server_->RequestsTo("/ok");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.Get("Authorization"), "Basic " + crypto::Base64Encode("user:p:w"));
  EXPECT_EQ(got[0].header.Get("Host"), "renamed.example");
}

TEST_F(PipelineTest, AssemblyErrors) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;  // substring of the error
  };
  // Two certificates with separate keys. Pairing the certificate of one with the key of the other
  // gives valid PEM on both sides that still does not belong together.
  auto other = fakeazure::MakeClientCertificate("other", "pw");
  auto mine = fakeazure::MakeClientCertificate("mine", "pw");
  ASSERT_TRUE(other && mine);
  // These mistakes must already surface when the client is built, before a request is sent.
  // "Tracing" clashes with a middleware of the default list, while "mine" clashes with itself.
  const std::vector<Case> cases = {
      {"duplicate name", [](Options& o) { o.Middlewares.push_back(setHeader("Tracing", "X", "y")); },
       "middleware with name Tracing already exists"},
      {"two of the options' own", [](Options& o) {
         o.Middlewares.push_back(setHeader("mine", "X", "y"));
         o.Middlewares.push_back(setHeader("mine", "X", "z"));
       },
       "middleware with name mine already exists"},
      {"CA text without a certificate", [](Options& o) { o.TLS = TLSOptions{.CACertificate = "not a pem"}; },
       "failed to parse TLS CA PEM certificate"},
      {"key of another certificate",
       [&](Options& o) { o.TLS = TLSOptions{.ClientCertificate = mine->cert_pem, .ClientKey = other->key_pem}; },
       "private key does not match public key"},
      {"secure SOCKS proxy without an address", [](Options& o) { o.ProxyOptions = ProxyOptions{.Enabled = true}; },
       "secure socks proxy: invalid proxy address \"\", want host:port"},
  };
  for (const auto& c : cases) {
    // Starts from fresh options, so one case's change does not carry over into the next.
    Options o = BaseOptions();
    c.change(o);
    // Calls the provider directly, since NewClient would record the expected error as a test
    // failure.
    auto client = provider_->New(o);
    ASSERT_FALSE(client) << c.name;
    EXPECT_NE(client.error().Message().find(c.want), std::string::npos) << c.name << ": " << client.error().Message();
  }
}

TEST_F(PipelineTest, DatasourceCAReplacesTrustedRoots) {
  auto other = fakeazure::MakeClientCertificate("unrelated-ca", "pw");
  ASSERT_TRUE(other);
  Options trusted = BaseOptions();
  // The server's own CA, given as the datasource's CA, must be enough to reach it.
  trusted.TLS = TLSOptions{.CACertificate = server_->CAPem()};
  auto ok = Get(*NewClient(trusted), "/ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);

  // Only the datasource's CA counts: SSL_CERT_FILE (which trusts the fake)
  // no longer applies.
  Options untrusted = BaseOptions();
  // This is a well-formed certificate, so the client is still built without error. The failure
  // comes only when the server's certificate is checked against it.
  untrusted.TLS = TLSOptions{.CACertificate = other->cert_pem};
  auto bad = Get(*NewClient(untrusted), "/ok");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(AnyFacts(bad.error(), [](const ErrorFacts& f) { return f.tls_verification; })) << bad.error().Message();
  // A server whose certificate does not verify counts as a fault of the other side, not of the
  // plugin.
  EXPECT_EQ(SourceInChain(bad.error()), ErrorSource::kDownstream);
}

TEST_F(PipelineTest, OverallTimeLimitAndCancellation) {
  Fault slow;
  slow.status = 200;
  slow.body = "{}";
  // Far longer than the 200ms limit and the 150ms cancel below, so an answer that does arrive
  // means the call was not cut short.
  slow.delay = 3s;
  server_->Script("/slow", slow);

  Options limited = BaseOptions();
  limited.Timeouts.Timeout = 200ms;
  auto client = NewClient(limited);
  ASSERT_EQ(client->options().Timeout, 200ms);
  auto timed_out = Get(*client, "/slow");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded())) << timed_out.error().Message();
  EXPECT_TRUE(backend::IsDownstreamError(timed_out.error()));

  // Has no limit of 200ms, so what ends this call early is the cancel.
  auto unlimited = NewClient(BaseOptions());
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto cancelled = Get(*unlimited, "/slow", ctx);
  // Must come before the ASSERT below: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  // A cancelled call must be told apart from one that ran out of time, which gives
  // ErrDeadlineExceeded above.
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled())) << cancelled.error().Message();
}

// A limit beyond the clock's range (a "metricsTimeout" of 1e10 seconds is
// clamped to the largest duration) means no limit, not a past deadline.
TEST_F(PipelineTest, TimeLimitBeyondTheClockIsNoLimit) {
  Options huge = BaseOptions();
  // About 292 years in 64-bit nanoseconds. Adding that to a current clock reading exceeds the
  // type's range, so the deadline cannot simply be computed as now plus the limit.
  huge.Timeouts.Timeout = std::chrono::nanoseconds::max();
  auto client = NewClient(huge);
  auto resp = Get(*client, "/ok");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
}

TEST_F(PipelineTest, ErrorSourceMarksNetworkFailuresOnly) {
  Fault reset;
  reset.kind = Fault::Kind::kReset;
  server_->Script("/reset", reset);
  auto client = NewClient(BaseOptions());
  auto r = Get(*client, "/reset");
  ASSERT_FALSE(r);
  // The connection broke on the other side, so the error is marked as downstream.
  EXPECT_EQ(SourceInChain(r.error()), ErrorSource::kDownstream) << r.error().Message();

  Request bad;
  // The client does not speak this scheme, so the error is its own and no network is involved. It
  // carries no source at all, which is why nullopt is expected rather than some other source.
  bad.url = "ftp://localhost/file";
  auto own = client->Do(Context::Background(), bad);
  ASSERT_FALSE(own);
  EXPECT_EQ(SourceInChain(own.error()), std::nullopt) << own.error().Message();
}

TEST_F(PipelineTest, ResponseLimitDeliversTheFirstBytesThenFails) {
  // One client serves every case, so the limit has to be looked up for each request and not fixed
  // when the client is built.
  auto client = ElevenByteAnswer();

  struct Case {
    std::string name;
    int64_t ctx_limit;
    std::string host_limit;
    std::string env_limit;
    int64_t want;  // 0: no limit applies
  };
  // The sources are asked in order: the call, the host's configuration, then the environment. The
  // first usable one wins even if it is the largest: with 10, 5 and 3 set, 10 applies. A host
  // value of -1 is passed over, and "ten" in the environment counts as no limit.
  const std::vector<Case> cases = {
      {"call's limit", 10, "5", "3", 10},
      {"host's limit", 0, "10", "3", 10},
      {"environment", 0, "", "10", 10},
      {"host's non-positive limit falls through", 0, "-1", "10", 10},
      {"environment not a number", 0, "", "ten", 0},
      {"none", 0, "", "", 0},
  };
  for (const auto& c : cases) {
    // The variable outlives an iteration, so a case without one has to remove what the case before
    // it set.
    if (c.env_limit.empty()) {
      unsetenv("KV_DATAPROXY_RESPONSE_LIMIT");
    } else {
      setenv("KV_DATAPROXY_RESPONSE_LIMIT", c.env_limit.c_str(), 1);
    }
    Context ctx = Context::Background();
    if (c.ctx_limit > 0) ctx = WithResponseLimit(ctx, c.ctx_limit);
    if (!c.host_limit.empty()) {
      ctx = config::WithKorvaneConfig(ctx, config::KorvaneCfg({{"KV_RESPONSE_LIMIT", c.host_limit}}));
    }
    // The capture keeps the lines of earlier cases too, so only the growth from here on says what
    // this request logged.
    const size_t lines_before = sink_->Lines().size();
    auto r = Get(*client, "/eleven", ctx);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200) << c.name;
    auto lines = sink_->Lines();
    // Without a limit the whole body arrives, and neither an error nor a log line may appear.
    if (c.want == 0) {
      EXPECT_EQ(r->body, "12345678901") << c.name;
      EXPECT_FALSE(r->body_error) << c.name;
      EXPECT_EQ(lines.size(), lines_before) << c.name;
      continue;
    }
    // Going over the limit does not fail the call itself: status and the first 10 bytes are
    // delivered, and the error shows only when the body is read through ReadBody.
    EXPECT_EQ(r->body, "1234567890") << c.name;
    auto body = r->ReadBody();
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().Message(), "error: http: response body too large, response limit is set to: 10") << c.name;
    EXPECT_TRUE(Is(body.error(), ErrResponseTooLarge())) << c.name;
    EXPECT_TRUE(IsKind(body.error(), kResponseLimitExceeded)) << c.name;
    // The lines were fetched before ReadBody was called, so the one warning must already be out
    // when the call returns.
    ASSERT_EQ(lines.size(), lines_before + 1) << c.name;
    const std::string& line = lines.back();
    EXPECT_NE(line.find(R"("@level":"warn")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("@message":"downstream response body exceeded limit")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("datasource_uid":"uid-1")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("datasource_name":"My DS")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("limit_bytes":10)"), std::string::npos) << line;
  }
  // Keeps the last case's environment from limiting the tests that run after this one in the same
  // process.
  unsetenv("KV_DATAPROXY_RESPONSE_LIMIT");
}

// A caller's own cap below the host's limit keeps its plain error, so the
// caller can tell its own cut from the host's.
TEST_F(PipelineTest, ResponseLimitLeavesASmallerCapOfTheCaller) {
  auto client = ElevenByteAnswer();
  // Here 8 stands for the host's limit, and the request's own cap is tried on either side of it.
  const Context ctx = WithResponseLimit(Context::Background(), 8);
  // The smaller of the two cuts the 11 bytes: a cap of 4 delivers 4, a cap of 100 delivers 8.
  for (const int64_t own : {int64_t{4}, int64_t{100}}) {
    SCOPED_TRACE("own cap " + std::to_string(own));
    Request req;
    req.url = server_->BaseURL() + "/eleven";
    req.max_response_bytes = own;
    auto r = client->Do(ctx, req);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->body_error);
    EXPECT_TRUE(Is(r->body_error, ErrResponseTooLarge())) << r->body_error.Message();
    // Both cuts match ErrResponseTooLarge; only the one made by the limit of 8 carries this kind
    // as well.
    EXPECT_EQ(IsKind(r->body_error, kResponseLimitExceeded), own > 8) << r->body_error.Message();
    EXPECT_EQ(r->body.size(), static_cast<size_t>(std::min<int64_t>(own, 8)));
  }
}

TEST_F(PipelineTest, UserAgent) {
  struct Case {
    std::string name;
    BuildInfoFunc build_info;
    std::optional<useragent::UserAgent> host;
    std::string own;   // the request's own header
    std::string want;  // "" : no header at all
  };
  // Stands for a plugin whose build info cannot be read.
  const BuildInfoFunc missing = [] { return Result<PluginBuildInfo>(Fail("build info was not set when this was compiled")); };
  // The header is the host's agent followed by the plugin's name and version, with a bare
  // "Korvane" in front if the host is absent or default-constructed. A value set on the request is
  // kept as it is. Without build info no header is set, even though the host is known.
  const std::vector<Case> cases = {
      {"host user agent", testBuildInfo, useragent::UserAgent("10.2.0", "linux", "amd64"), "",
       "Korvane/10.2.0 (linux; amd64) test-plugin/1.2.3"},
      {"no host user agent", testBuildInfo, std::nullopt, "", "Korvane test-plugin/1.2.3"},
      {"unknown host user agent", testBuildInfo, useragent::UserAgent(), "", "Korvane test-plugin/1.2.3"},
      {"host user agent as it prints itself", testBuildInfo, useragent::UserAgent("11.0.0-pre", "darwin", "arm64"), "",
       useragent::UserAgent("11.0.0-pre", "darwin", "arm64").String() + " test-plugin/1.2.3"},
      {"request's own wins", testBuildInfo, useragent::UserAgent("10.2.0", "linux", "amd64"), "mine/1", "mine/1"},
      {"build info missing", missing, useragent::UserAgent("10.2.0", "linux", "amd64"), "", ""},
  };
  for (const auto& c : cases) {
    // Build info is handed over when the middlewares are made, so each case needs a provider of
    // its own, and its own capture keeps the cases' log lines apart.
    auto sink = std::make_shared<kv::test::LogCapture>();
    Provider p(ProviderOptions{TimeoutOptions{}, DefaultMiddlewares(c.build_info, log::Logger(sink))});
    auto client = p.New(BaseOptions());
    ASSERT_TRUE(client) << c.name;
    // The server is shared by the cases; without this the count of one request below would fail
    // from the second case on.
    server_->ClearRequests();
    Context ctx = Context::Background();
    if (c.host) ctx = useragent::WithUserAgent(ctx, *c.host);
    Request req;
    req.url = server_->BaseURL() + "/ok";
    if (!c.own.empty()) req.header.Set("User-Agent", c.own);
    ASSERT_TRUE((*client)->Do(ctx, req)) << c.name;
    auto got = server_->RequestsTo("/ok");
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].header.Get("User-Agent"), c.want) << c.name;
    const bool logged = !sink->Lines().empty() &&
                        sink->Lines()[0].find("failed to get plugin build info, HTTP requests will not have a user "
                                              "agent set") != std::string::npos;
    // The warning has to appear in exactly the case that expects no header, and in no other.
    EXPECT_EQ(logged, c.want.empty()) << c.name;
  }
}

TEST_F(PipelineTest, RedirectsStayWithinTheOrigin) {
  const std::string plain = server_->PlainURL();
  // Counts down: /hop/3 leads to /hop/2, /hop/1, /hop/0 and then /ok. That is four redirects, and
  // the relative Location has to be resolved against the current URL.
  server_->Route("GET", "/hop/(\\d+)", [](fakeazure::Call& c) {
    const int n = std::stoi(c.groups[0]);
    c.res.status = 302;
    c.res.set_header("Location", n == 0 ? "/ok" : "/hop/" + std::to_string(n - 1));
  });
  server_->Route("POST", "/see-other", [](fakeazure::Call& c) {
    c.res.status = 303;
    c.res.set_header("Location", "/ok");
  });
  server_->Route("GET", "/elsewhere", [plain](fakeazure::Call& c) {
    c.res.status = 307;
    c.res.set_header("Location", plain + "/ok");
  });
  server_->Route("GET", "/other-port", [](fakeazure::Call& c) {
    c.res.status = 301;
    // Same scheme and host, only the port differs. If the client followed it, the call would go to
    // port 1 instead of returning the 301.
    c.res.set_header("Location", "https://localhost:1/ok");
  });
  Options o = BaseOptions();
  // A fixed header is put on by the pipeline, so finding it at the last hop shows that redirected
  // requests pass through the pipeline again. It would also reach a foreign origin if such a
  // redirect were followed.
  o.Header.Add("Authorization", "Bearer secret-token");
  auto client = NewClient(o);

  // Same origin: followed, and every hop goes through the pipeline.
  auto followed = Get(*client, "/hop/3");
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  auto final_hop = server_->RequestsTo("/ok");
  ASSERT_EQ(final_hop.size(), 1u);
  EXPECT_EQ(final_hop[0].header.Get("Authorization"), "Bearer secret-token");

  // 303 turns a POST into a GET without body.
  server_->ClearRequests();
  Request post;
  post.method = "POST";
  post.url = server_->BaseURL() + "/see-other";
  post.body = "payload";
  post.header.Set("Content-Type", "text/plain");
  auto seen = client->Do(Context::Background(), post);
  ASSERT_TRUE(seen) << seen.error().Message();
  auto after_post = server_->RequestsTo("/ok");
  ASSERT_EQ(after_post.size(), 1u);
  EXPECT_EQ(after_post[0].method, "GET");
  EXPECT_EQ(after_post[0].body, "");

  // Another scheme and port, or another port alone: handed back unfollowed,
  // nothing reaches the other origin.
  server_->ClearRequests();
  for (const std::string path : {"/elsewhere", "/other-port"}) {
    auto r = Get(*client, path);
    ASSERT_TRUE(r) << path << ": " << r.error().Message();
    EXPECT_TRUE(r->status == 307 || r->status == 301) << path;
  }
  // The two paths themselves were requested over TLS, so an entry without it can only be a
  // redirect followed to the plain listener.
  for (const auto& r : server_->Requests()) EXPECT_TRUE(r.tls) << "plain listener got " << r.path;
  EXPECT_TRUE(server_->RequestsTo("/ok").empty());

  // A loop ends after ten redirects.
  server_->Route("GET", "/loop", [](fakeazure::Call& c) {
    c.res.status = 302;
    c.res.set_header("Location", "/loop");
  });
  server_->ClearRequests();
  auto loop = Get(*client, "/loop");
  // Unlike a redirect to another origin, which is returned as a response, too many redirects are
  // an error.
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos) << loop.error().Message();
  // The first request plus ten followed redirects; the eleventh answer redirects once more and
  // ends the call.
  EXPECT_EQ(server_->RequestsTo("/loop").size(), 11u);
}

// If gathering fails, the error text is returned in place of the metrics, so the searches fail and
// print the reason.
std::string gather() {
  auto text = metrics::Registry::Default().Gather();
  return text ? *text : text.error().Message();
}

TEST_F(PipelineTest, OutgoingRequestMetrics) {
  Options o = BaseOptions();
  // Becomes "metrics_type": the leading digit and the "!" are dropped and the space turns into an
  // underscore. A type of its own keeps these series apart from those of other tests, which count
  // in the same registry.
  o.Labels["datasource_type"] = "9metrics type!";
  auto client = NewClient(o);
  Fault body;
  body.status = 404;
  // 300 bytes lie between the bucket bounds 256 and 512, so the histogram lines below can tell
  // whether the real size was counted.
  body.body = std::string(300, 'z');
  body.content_type = "text/plain";
  server_->Script("/sized", body);
  server_->Route("POST", "/posted", [](fakeazure::Call& c) { fakeazure::ReplyJSON(c.res, 200, "[1]"); });
  const Context ctx = backend::WithEndpoint(Context::Background(), backend::endpoint::kQueryData);
  const Context health = backend::WithEndpoint(Context::Background(), backend::endpoint::kCheckHealth);
  ASSERT_TRUE(Get(*client, "/sized", ctx));
  // Each endpoint, status and method counts on its own series.
  Request post;
  post.method = "POST";
  post.url = server_->BaseURL() + "/posted";
  ASSERT_TRUE(client->Do(health, post));
  ASSERT_TRUE(Get(*client, "/sized", ctx));

  const std::string text = gather();
  const std::string exchange =
      R"({code="404",datasource_type="metrics_type",endpoint="queryData",method="get",secure_socks_ds_proxy_enabled="false"})";
  // The size and in-flight series have no code or method label, so they need label sets of their
  // own.
  const std::string sized = R"({datasource_type="metrics_type",endpoint="queryData",secure_socks_ds_proxy_enabled="false"})";
  const std::string posted =
      R"({code="200",datasource_type="metrics_type",endpoint="checkHealth",method="post",secure_socks_ds_proxy_enabled="false"})";
  const std::string posted_size =
      R"({datasource_type="metrics_type",endpoint="checkHealth",secure_socks_ds_proxy_enabled="false"})";
  // The newline after a value pins it down, so " 2" cannot match the start of " 20". Buckets are
  // cumulative: two bodies of 300 bytes give 0 up to 256 and 2 up to 512. The plain size series
  // holds 300, the latest size, and not the sum of 600. For buckets, substr removes the closing
  // brace so that "le" can be added.
  for (const std::string& want : std::vector<std::string>{
           "plugins_datasource_request_total" + posted + " 1\n",
           "plugins_datasource_response_size" + posted_size + " 3\n",
           "plugins_datasource_request_in_flight" + posted_size + " 0\n",
           "# HELP plugins_datasource_request_total A counter for outgoing requests for an external data source\n",
           "plugins_datasource_request_total" + exchange + " 2\n",
           "plugins_datasource_request_duration_seconds_count" + exchange + " 2\n",
           "plugins_datasource_response_size_bytes_bucket" + sized.substr(0, sized.size() - 1) + R"(,le="256"} 0)",
           "plugins_datasource_response_size_bytes_bucket" + sized.substr(0, sized.size() - 1) + R"(,le="512"} 2)",
           "plugins_datasource_response_size" + sized + " 300\n",
           "plugins_datasource_request_in_flight" + sized + " 0\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST(SanitizeLabelName, Rules) {
  struct Case {
    std::string in, want, error;
  };
  // Digits are dropped only while nothing has been kept yet: "42abc" loses them, but in " 1x" the
  // space has already become "_", so the 1 stays. In "-.-9" the signs and then the digit go, and
  // nothing is left.
  const std::vector<Case> cases = {
      {"korvane-azure-monitor-datasource", "korvaneazuremonitordatasource", ""},
      {"my type 2", "my_type_2", ""},
      {"42abc", "abc", ""},
      {" 1x", "_1x", ""},
      {"", "", "label name cannot be empty"},
      {"-.-9", "", R"(label name only contains invalid chars: "-.-9")"},
  };
  for (const auto& c : cases) {
    auto got = SanitizeLabelName(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(PipelineTest, UnusableDatasourceTypeSkipsMetricsOnly) {
  Options o = BaseOptions();
  // Not one of these characters can be kept, so no metric label can be made; the request must
  // still succeed.
  o.Labels["datasource_type"] = "%%%";
  auto client = NewClient(o);
  auto r = Get(*client, "/ok");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto lines = sink_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("@message":"failed to sanitize datasource type")"), std::string::npos) << lines[0];
  // The error quotes the type, and those quotes are escaped again inside the JSON log line.
  EXPECT_NE(lines[0].find(R"("error":"label name only contains invalid chars: \"%%%\"")"), std::string::npos)
      << lines[0];
}

TEST_F(PipelineTest, TracingSpanAndPropagation) {
  auto recorder = std::make_shared<kv::test::MemorySpanExporter>();
  tracing::ProviderOptions po;
  po.processors.push_back(std::make_shared<tracing::SimpleSpanProcessor>(recorder));
  tracing::SetTracerProvider(std::make_shared<tracing::TracerProvider>(po));
  auto client = NewClient(BaseOptions());
  Fault failing;
  failing.status = 503;
  failing.body = "{}";
  server_->Script("/fails", failing);

  auto [ctx, parent] = tracing::DefaultTracer().Start(Context::Background(), "parent");
  ASSERT_TRUE(Get(*client, "/ok", ctx));
  ASSERT_TRUE(Get(*client, "/fails", ctx));
  parent->End();
  // The tracer provider is global, so it is put back to one that records nothing before the spans
  // are examined and later tests run.
  tracing::SetTracerProvider(tracing::TracerProvider::NoOp());

  std::vector<tracing::SpanData> spans;
  {
    // The exporter's list is guarded by its mutex, so it is copied out under the lock and examined
    // afterwards.
    std::lock_guard lock(recorder->mu);
    spans = recorder->spans;
  }
  // The exporter also received "parent"; only the spans of the outgoing requests are compared.
  std::erase_if(spans, [](const tracing::SpanData& s) { return s.name != "HTTP Outgoing Request"; });
  ASSERT_EQ(spans.size(), 2u);
  auto got = server_->Requests();
  ASSERT_EQ(got.size(), 2u);
  // The two calls ran one after the other, so span i and request i belong together.
  for (size_t i = 0; i < 2; ++i) {
    const auto& s = spans[i];
    EXPECT_EQ(s.kind, tracing::SpanKind::kClient);
    EXPECT_EQ(s.context.trace_id, parent->GetSpanContext().trace_id);
    EXPECT_EQ(s.parent_span_id, parent->GetSpanContext().span_id);
    // The server saw this span as the parent of its work.
    auto remote = tracing::ParseTraceParent(got[i].header.Get("Traceparent"));
    ASSERT_TRUE(remote) << got[i].header.Get("Traceparent");
    // The header must name the request's own span and not "parent", or the server's work would
    // hang one level too high.
    EXPECT_EQ(remote->span_id, s.context.span_id);
    const auto* uid = tracing::FindAttribute(s.attributes, "datasource_uid");
    ASSERT_NE(uid, nullptr);
    EXPECT_EQ(std::get<std::string>(*uid), "uid-1");
    const auto* url = tracing::FindAttribute(s.attributes, "http.url");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::get<std::string>(*url), server_->BaseURL() + (i == 0 ? "/ok" : "/fails"));
  }
  EXPECT_EQ(std::get<int64_t>(*tracing::FindAttribute(spans[0].attributes, "http.status_code")), 200);
  EXPECT_EQ(spans[0].status_code, tracing::StatusCode::kUnset);
  // The call itself succeeded, as the ASSERT on "/fails" shows, but the 503 still marks the span
  // as failed, while the 200 leaves its status unset.
  EXPECT_EQ(spans[1].status_code, tracing::StatusCode::kError);
  EXPECT_EQ(spans[1].status_message, "error with HTTP status code 503");
}

TEST_F(PipelineTest, TracingPassesTheCallersSpanContextOnWhenNothingRecords) {
  // The host's trace reaches Azure even though this process records no span;
  // without one, no trace header is made up.
  tracing::SetTracerProvider(tracing::TracerProvider::NoOp());
  auto client = NewClient(BaseOptions());
  auto incoming = tracing::ParseTraceParent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  ASSERT_TRUE(incoming);
  // Puts the parsed trace into the context the way a caller in another process would supply it,
  // without starting a span here.
  const Context remote = tracing::ContextWithRemoteSpanContext(Context::Background(), *incoming);
  ASSERT_TRUE(Get(*client, "/ok", remote));
  ASSERT_TRUE(Get(*client, "/ok", Context::Background()));

  auto got = server_->Requests();
  ASSERT_EQ(got.size(), 2u);
  // Passed on unchanged, span id included, since there is no local span whose id could take its
  // place.
  EXPECT_EQ(got[0].header.Get("Traceparent"), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  // Asks whether the header exists, because an empty value would be wrong here too.
  EXPECT_FALSE(got[1].header.Has("Traceparent"));
}

}  // namespace
}  // namespace kv::sdk::httpclient
