/*
 * Runs handlers through ResourceAdapter against an in-memory sender and checks both directions of
 * the adaptation. On the way in, a CallResourceRequest is turned into the Request that the handler
 * sees; on the way out, what the handler writes becomes one or more CallResourceResponse messages.
 * Writes are buffered until a Flush or the end of the handler, and the first message alone carries
 * the status and headers. A request that cannot be built comes back as a failed status with no
 * message sent, whereas a failing sender is only logged.
 */
#include "sdk/httpadapter/resource_adapter.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "sdk/backend/call_context.h"
#include "sdk/httpadapter/response_writer.h"
#include "sdk/log/logger.h"

namespace kv::sdk::httpadapter {
namespace {

using backend::CallResourceRequest;
using backend::CallResourceResponse;
using Headers = std::map<std::string, std::vector<std::string>>;

// Keeps responses in the order in which the adapter sent them, so a test can check how the output
// was split as well as what it contained.
struct Sent {
  std::vector<CallResourceResponse> responses;
  // The returned callable holds `this`, so the Sent object must stay alive and in place until
  // CallResource has returned.
  backend::CallResourceResponseSender Sender() {
    return [this](const CallResourceResponse& r) -> kv::Status {
      responses.push_back(r);
      return {};
    };
  }
};

// Runs `fn` as the HTTP handler of one resource call and returns what was sent.
std::vector<CallResourceResponse> serve(HandlerFunc::Fn fn, CallResourceRequest req = {}) {
  Sent sent;
  // Tests that care only about the response leave the URL empty, and a full one is made up here. A
  // test that sets its own URL keeps it untouched.
  if (req.URL.empty()) req.URL = "http://127.0.0.1:3000/api/plugins/x/resources" + req.Path;
  auto st = ResourceAdapter(std::make_shared<HandlerFunc>(std::move(fn))).CallResource(Context::Background(), req,
                                                                                       sent.Sender());
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return sent.responses;
}

// No handler here flushes, so each case must give exactly one message, with the status, headers
// and whole body together.
TEST(ResponseWriter, SingleResponses) {
  struct Case {
    const char* name;
    HandlerFunc::Fn handler;
    int want_status;
    Headers want_headers;
    std::string want_body;
  } cases[] = {
      {"nothing written", [](ResponseWriter&, const Request&) {}, 200, {}, ""},
      {"json without content type",
       [](ResponseWriter& w, const Request&) { w.Write(R"({"value":[]})"); }, 200,
       {{"Content-Type", {"text/plain; charset=utf-8"}}}, R"({"value":[]})"},
      {"own content type kept",
       [](ResponseWriter& w, const Request&) {
         // The lower-case name is stored as "Content-Type", which is why the expected headers hold
         // that spelling. A type set by the handler also turns sniffing off: the same JSON text in
         // the case before came out as text/plain.
         w.Header().Set("content-type", "application/json");
         w.Write(R"({"value":[]})");
       },
       200, {{"Content-Type", {"application/json"}}}, R"({"value":[]})"},
      {"status before body, sniffed png",
       [](ResponseWriter& w, const Request&) {
         // The first WriteHeader wins. The 500 that follows is dropped and the 404 is sent.
         w.WriteHeader(404);
         w.WriteHeader(500);
         // The length is given because the data holds NUL bytes, at which a plain C string would
         // end: 8 signature bytes plus 2 zeros make 10.
         w.Write(std::string("\x89PNG\r\n\x1A\n\x00\x00", 10));
       },
       404, {{"Content-Type", {"image/png"}}}, std::string("\x89PNG\r\n\x1A\n\x00\x00", 10)},
      {"status after body is ignored",
       [](ResponseWriter& w, const Request&) {
         // Writing a body without a status settles on 200, so the 418 on the next line comes too
         // late.
         w.Write("<html><body>x</body></html>");
         w.WriteHeader(418);
       },
       200, {{"Content-Type", {"text/html; charset=utf-8"}}}, "<html><body>x</body></html>"},
      {"transfer encoding prevents sniffing",
       [](ResponseWriter& w, const Request&) {
         // The expected headers hold no Content-Type at all, so this header stops the sniffing
         // rather than changing its result.
         w.Header().Set("Transfer-Encoding", "chunked");
         w.Write("abc");
       },
       200, {{"Transfer-Encoding", {"chunked"}}}, "abc"},
      {"sniffed from the first write only",
       [](ResponseWriter& w, const Request&) {
         // The type is settled by these 12 characters. The two control bytes written next join the
         // body, making 14 bytes, but do not turn the type into a binary one.
         w.Write("plain start ");
         w.Write(std::string("\x00\x01", 2));
       },
       200, {{"Content-Type", {"text/plain; charset=utf-8"}}}, std::string("plain start \x00\x01", 14)},
      {"headers keep every value",
       [](ResponseWriter& w, const Request&) {
         // Add appends where Set would replace, so both cookies must arrive, in this order, under
         // one name. With no body written there is nothing to sniff and no Content-Type appears.
         w.Header().Add("Set-Cookie", "a=1");
         w.Header().Add("Set-Cookie", "b=2");
         w.WriteHeader(204);
       },
       204, {{"Set-Cookie", {"a=1", "b=2"}}}, ""},
  };
  for (auto& c : cases) {
    auto got = serve(c.handler);
    // Fatal on purpose: the lines below read got[0], which does not exist if nothing was sent.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Status, c.want_status) << c.name;
    EXPECT_EQ(got[0].Headers, c.want_headers) << c.name;
    EXPECT_EQ(got[0].Body, c.want_body) << c.name;
  }
}

// Follows one streamed answer through three messages: "one" with status and headers, then
// "two+three", then "four".
TEST(ResponseWriter, FlushesSendHeadersOnceThenBodyPieces) {
  auto got = serve([](ResponseWriter& w, const Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(201);
    w.Write("one");
    w.Flush();
    w.Flush();  // nothing new: nothing sent
    // The headers left with the first flush, so this change can no longer reach the receiver.
    w.Header().Set("X-Late", "ignored");
    // Two writes with no flush between them are joined into one message.
    w.Write("two");
    w.Write("+three");
    w.Flush();
    // This piece is never flushed by the handler; the adapter sends it once the handler returns.
    w.Write("four");
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Status, 201);
  EXPECT_EQ(got[0].Headers, (Headers{{"Content-Type", {"text/event-stream"}}}));
  EXPECT_EQ(got[0].Body, "one");
  // Status 0 and empty headers mark a message as the continuation of an answer that has already
  // begun.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(got[i].Status, 0) << i;
    EXPECT_TRUE(got[i].Headers.empty()) << i;
  }
  EXPECT_EQ(got[1].Body, "two+three");
  EXPECT_EQ(got[2].Body, "four");
}

TEST(ResponseWriter, FlushBeforeWritingSendsHeadersWithEmptyBody) {
  auto got = serve([](ResponseWriter& w, const Request&) {
    // With nothing written yet, the flush still commits the answer, at the default status 200.
    w.Flush();
    w.Write("later");
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Status, 200);
  EXPECT_EQ(got[0].Body, "");
  // The body came after the headers went out, so its sniffed type is not sent.
  EXPECT_TRUE(got[0].Headers.empty());
  EXPECT_EQ(got[1].Body, "later");
}

// By the time a send fails the handler is already running, so the failure goes to the log and
// CallResource still reports success.
TEST(ResponseWriter, SendFailureIsLoggedAndTheCallSucceeds) {
  std::FILE* log_file = std::tmpfile();
  // The log sink is process-wide. It has to point back to standard error before the temporary file
  // is closed, or later log lines would go to a closed descriptor.
  log::SetProcessSinkFd(fileno(log_file));
  int attempts = 0;
  auto sender = [&](const CallResourceResponse&) -> kv::Status {
    ++attempts;
    return Fail("stream closed by peer");
  };
  CallResourceRequest req;
  req.Path = "/x";
  req.URL = "http://127.0.0.1/x";
  auto st = ResourceAdapter(std::make_shared<HandlerFunc>([](ResponseWriter& w, const Request&) {
              w.Write("a");
              w.Flush();
              w.Write("b");
            })).CallResource(Context::Background(), req, sender);
  log::SetProcessSinkFd(2);
  EXPECT_TRUE(st.has_value());
  // One attempt for the flushed "a" and one for the remaining "b": the first failure does not stop
  // the second send.
  EXPECT_EQ(attempts, 2);
  // The log lines moved the file position to the end, so reading has to start over from the
  // beginning.
  std::rewind(log_file);
  std::string text(4096, '\0');
  // fread returns how many bytes it got, and the string is cut to that, which drops the unused
  // part of the 4096 zero bytes.
  text.resize(std::fread(text.data(), 1, text.size(), log_file));
  std::fclose(log_file);
  EXPECT_NE(text.find(R"("@level":"error","@message":"Failed to send resource response")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("error":"stream closed by peer")"), std::string::npos) << text;
}

TEST(ResourceAdapter, BuildsTheHTTPRequest) {
  CallResourceRequest req;
  req.PluginContext.OrgID = 3;
  req.PluginContext.User = backend::User{"admin", "Ada", "ada@example.com", "Admin"};
  req.Method = "POST";
  // There is no leading slash here, yet the handler must see one. The escape shows up decoded in
  // Path and as written in RawPath.
  req.Path = "subscriptions/a%20b";
  // Only the query of this URL reaches the handler. Its path gives way to req.Path, the fragment
  // is dropped, and %2F in the query stays encoded.
  req.URL = "http://127.0.0.1:3000/api/datasources/uid/x/resources/subscriptions?api-version=2020-01-01&x=%2F#frag";
  req.Headers = {{"accept", {"application/json", "text/plain"}}, {"X-Custom", {"1"}}};
  req.Body = R"({"q":1})";
  // The handler's view is copied out, because the request and its context are passed by reference
  // and are checked only after serve has returned.
  std::optional<Request> seen;
  std::optional<backend::User> user;
  int64_t org = 0;
  serve(
      [&](ResponseWriter&, const Request& r) {
        seen = r;
        user = backend::UserFromContext(r.Ctx);
        org = backend::PluginConfigFromContext(r.Ctx).OrgID;
      },
      req);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Method, "POST");
  EXPECT_EQ(seen->URL, "/subscriptions/a%20b?api-version=2020-01-01&x=%2F");
  EXPECT_EQ(seen->Path, "/subscriptions/a b");
  EXPECT_EQ(seen->RawPath, "/subscriptions/a%20b");
  EXPECT_EQ(seen->RawQuery, "api-version=2020-01-01&x=%2F");
  EXPECT_EQ(seen->Header.map(),
            (Headers{{"Accept", {"application/json", "text/plain"}}, {"X-Custom", {"1"}}}));
  EXPECT_EQ(seen->Body, std::optional<std::string>(R"({"q":1})"));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Login, "admin");
  EXPECT_EQ(org, 3);
}

// Covers the defaults: an empty method becomes GET, an empty body becomes no body rather than an
// empty string, and a call without a user leaves none in the context.
TEST(ResourceAdapter, RequestWithoutBodyOrQuery) {
  CallResourceRequest req;
  req.Path = "/workspaces";
  req.URL = "http://127.0.0.1:3000/resources/workspaces";
  std::optional<Request> seen;
  serve([&](ResponseWriter&, const Request& r) { seen = r; }, req);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->URL, "/workspaces");
  EXPECT_EQ(seen->Method, "GET");
  EXPECT_FALSE(seen->Body.has_value());
  EXPECT_FALSE(backend::UserFromContext(seen->Ctx).has_value());
}

// URL, path and method are each checked before the handler runs. The path is parsed on its own, so
// "/a%2" fails although its URL is fine.
TEST(ResourceAdapter, UnusableRequestsFailWithoutSending) {
  struct Case {
    const char* name;
    std::string path, url, method;
    std::string want;
  } cases[] = {
      {"control character", "/x", "http://127.0.0.1/x\n", "GET",
       "parse \"http://127.0.0.1/x\\n\": invalid control character in URL"},
      {"bad escape in url", "/x", "http://127.0.0.1/%zz?a=1", "GET", "parse \"http://127.0.0.1/%zz?a=1\": invalid URL escape \"%zz\""},
      {"missing scheme", "/x", ":foo", "GET", "parse \":foo\": missing protocol scheme"},
      {"bad escape in path", "/a%2", "http://127.0.0.1/a", "GET", "parse \"/a%2\": invalid URL escape \"%2\""},
      {"bad method", "/x", "http://127.0.0.1/x", "GE T", "invalid method \"GE T\""},
  };
  for (const auto& c : cases) {
    CallResourceRequest req;
    req.Path = c.path;
    req.URL = c.url;
    req.Method = c.method;
    Sent sent;
    bool called = false;
    auto st = ResourceAdapter(std::make_shared<HandlerFunc>([&](ResponseWriter&, const Request&) { called = true; }))
                  .CallResource(Context::Background(), req, sent.Sender());
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    // The caller learns of the failure from the returned status alone: no handler call and no
    // error response.
    EXPECT_FALSE(called) << c.name;
    EXPECT_TRUE(sent.responses.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kv::sdk::httpadapter
