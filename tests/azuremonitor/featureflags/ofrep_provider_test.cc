/*
 * Checks the feature flag client in two layers: the free functions that build the evaluation URL
 * and JSON body, and the provider that sends them through a transport passed in as a callable. No
 * network is used, because a lambda takes the place of the HTTP client and either records the
 * request or returns a prepared answer. Answers then flow back through BooleanEvaluation into a
 * BoolResolution, whose value, reason, variant, metadata and error fields are compared. Failures
 * are expected to come back as data in that same struct, with the caller's default as the value.
 */
#include "azuremonitor/featureflags/ofrep_provider.h"

#include <gtest/gtest.h>

namespace kv::azmon::featureflags {
namespace {

using sdk::httpclient::Request;
using sdk::httpclient::Response;

TEST(OfrepRequest, UrlAndBody) {
  // The base address ends in a slash here and lacks one in the next check; both must give exactly
  // one slash before "ofrep".
  EXPECT_EQ(EvaluationURL("http://flags.localhost:8080/", "datasources.azureMonitorBatchAPI"),
            "http://flags.localhost:8080/ofrep/v1/evaluate/flags/datasources.azureMonitorBatchAPI");
  // A flag key cannot reach another path or add a query.
  EXPECT_EQ(EvaluationURL("http://h", "../a b?x=1"), "http://h/ofrep/v1/evaluate/flags/..%2Fa%20b%3Fx%3D1");

  // Without attributes the body still holds an empty context object, not null or a missing member.
  EXPECT_EQ(EvaluationBody({}), R"({"context":{}})");
  EXPECT_EQ(EvaluationBody({{"targetingKey", "stacks-1"}, {"namespace", "stacks-1"}, {"tier", "<free>"}}),
            R"({"context":{"namespace":"stacks-1","targetingKey":"stacks-1","tier":"\u003cfree\u003e"}})");
}

TEST(OfrepProvider, SendsOnePostWithTimeLimit) {
  Request seen;
  std::optional<Context::Clock::time_point> deadline;
  auto transport = [&](const Context& ctx, Request& req) -> Result<Response> {
    seen = req;
    // The deadline is copied out during the call, since the context reference belongs to that
    // call.
    deadline = ctx.Deadline();
    return Response{.status = 200,
                    .body = R"({"key":"f","value":true,"reason":"TARGETING_MATCH","variant":"on","metadata":{"team":"x"}})"};
  };
  OfrepProvider p("http://127.0.0.1:9", transport, std::chrono::seconds(5));
  // The deadline is set somewhere between this moment and the return of the call, so it must lie
  // between before + 5 s and the later now + 5 s. Bracketing it this way avoids a tolerance that a
  // slow machine could exceed.
  const auto before = Context::Clock::now();
  BoolResolution r = p.BooleanEvaluation(Context::Background(), "f", false, {{"targetingKey", "t"}});
  EXPECT_TRUE(r.value);
  EXPECT_EQ(r.reason, "TARGETING_MATCH");
  EXPECT_EQ(r.variant, "on");
  EXPECT_EQ(r.metadata, nlohmann::json({{"team", "x"}}));
  EXPECT_TRUE(r.error_code.empty());

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.url, "http://127.0.0.1:9/ofrep/v1/evaluate/flags/f");
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"context":{"targetingKey":"t"}})");
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + std::chrono::seconds(5));
  EXPECT_LE(*deadline, Context::Clock::now() + std::chrono::seconds(5));
}

TEST(OfrepProvider, EveryFailureIsAnErrorAnswerWithTheDefault) {
  struct Case {
    std::string name;
    Result<Response> answer;
    std::string code;
    std::string message;
  };
  auto resp = [](int status, std::string body, base::Header h = {}) -> Result<Response> {
    return Response{.status = status, .header = std::move(h), .body = std::move(body)};
  };
  base::Header retry;
  retry.Set("Retry-After", "120");
  // Where the answer holds an errorCode, that code and its details are passed on, even under
  // status 200. A 404 with no body still means FLAG_NOT_FOUND, while a 400 whose body cannot be
  // read falls back to GENERAL. The cut-off JSON text is 11 bytes long, so the parser reports byte
  // 12, just past its end.
  const std::vector<Case> cases = {
      {"transport failure", Fail("dial tcp 127.0.0.1:9: connection refused"), "GENERAL",
       "flag service request failed: dial tcp 127.0.0.1:9: connection refused"},
      {"value not boolean", resp(200, R"({"key":"f","value":"true","reason":"STATIC"})"), "TYPE_MISMATCH",
       "the value of flag \"f\" is not a boolean"},
      {"value missing", resp(200, R"({"key":"f","reason":"STATIC"})"), "TYPE_MISMATCH",
       "the value of flag \"f\" is not a boolean"},
      {"bad json", resp(200, R"({"key":"f",)"), "PARSE_ERROR", "cannot read the flag service answer: invalid JSON at byte 12"},
      {"not an object", resp(200, "[true]"), "PARSE_ERROR", "the flag service answer is not a JSON object"},
      {"200 carrying an error", resp(200, R"({"key":"f","errorCode":"INVALID_CONTEXT","errorDetails":"no tier"})"),
       "INVALID_CONTEXT", "no tier"},
      {"400 with details", resp(400, R"({"key":"f","errorCode":"TARGETING_KEY_MISSING","errorDetails":"need a key"})"),
       "TARGETING_KEY_MISSING", "need a key"},
      {"404 with details", resp(404, R"({"key":"f","errorCode":"FLAG_NOT_FOUND","errorDetails":"flag f not found"})"),
       "FLAG_NOT_FOUND", "flag f not found"},
      {"404 without body", resp(404, ""), "FLAG_NOT_FOUND", "flag service answered status 404"},
      {"400 with garbage", resp(400, "<html>"), "GENERAL", "flag service answered status 400"},
      {"401", resp(401, ""), "GENERAL", "the flag service refused the request (status 401)"},
      {"403", resp(403, ""), "GENERAL", "the flag service refused the request (status 403)"},
      {"429", resp(429, "", retry), "GENERAL", "rate limited by the flag service, retry after 120"},
      {"503", resp(503, ""), "GENERAL", "the flag service failed (status 503)"},
      {"redirect", resp(302, ""), "GENERAL", "unexpected status 302 from the flag service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda returns a copy of the prepared answer, so both passes of the inner loop see the
    // same one.
    OfrepProvider p("http://127.0.0.1:9", [&](const Context&, Request&) { return c.answer; }, std::chrono::seconds(5));
    // Both defaults are tried because a provider that returned a fixed false on failure would pass
    // with false alone.
    for (bool def : {false, true}) {
      BoolResolution r = p.BooleanEvaluation(Context::Background(), "f", def, {});
      EXPECT_EQ(r.value, def);
      EXPECT_EQ(r.reason, "ERROR");
      EXPECT_EQ(r.error_code, c.code);
      EXPECT_EQ(r.error_message, c.message);
    }
  }
}

}  // namespace
}  // namespace kv::azmon::featureflags
