#include "azure/traffic/throttle_holds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "azure/tokens/user_context.h"
#include "base/http_date.h"
#include "tests/support/log_capture.h"

namespace kv::azure::traffic {
namespace {

namespace http = sdk::httpclient;
using namespace std::chrono_literals;
using tokens::Time;

Time at(const char* rfc3339) {
  base::SysTime t;
  // A text that does not parse marks the run as failed but still returns a time, since a non-void
  // function cannot use the ASSERT macros.
  EXPECT_TRUE(base::ParseRFC3339(rfc3339, &t)) << rfc3339;
  return std::chrono::time_point_cast<Time::duration>(t);
}

// A whole second on purpose: HTTP dates carry no fractions, so kNow + 90s survives formatting and
// reading back unchanged.
const Time kNow = at("2027-01-03T06:00:00Z");

// An empty optional means no hold at all. A number too long for any integer type still reads as a
// long wait and is capped, while a sign, a fraction or a unit makes the value unusable. The
// written-out date is 06:01:00 against a present of 06:00:00, hence 60 s.
TEST(HoldEnd, SecondsOrADateCappedAtFiveMinutes) {
  const std::vector<std::pair<std::string, std::optional<Time>>> cases = {
      {"30", kNow + 30s},
      {" 120 ", kNow + 120s},
      {"300", kNow + 300s},
      {"301", kNow + 300s},
      {"86400", kNow + 300s},
      {"999999999999999999999999999", kNow + 300s},
      {base::FormatHTTPDate(kNow + 90s), kNow + 90s},
      {"Sunday, 03-Jan-27 06:01:00 GMT", kNow + 60s},
      {base::FormatHTTPDate(kNow + 2h), kNow + 300s},
      // Nothing to wait for, or nothing that reads as a time.
      {"0", std::nullopt},
      {base::FormatHTTPDate(kNow), std::nullopt},
      {base::FormatHTTPDate(kNow - 1h), std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"+30", std::nullopt},
      {"30s", std::nullopt},
      {"soon", std::nullopt},
      {"2027-01-03T06:01:00Z", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(HoldEnd(value, kNow), want) << value;
}

// Each case compares the keys of two scopes rather than their text, so the key's format may change
// as long as equal and unequal scopes stay so.
TEST(HoldScope, HostPortSubscriptionAndUser) {
  struct Case {
    std::string name;
    std::string url_a, user_a, url_b, user_b;
    bool same;
  };
  // The base has no port, so cases can set it against the same host with :443 or :8443 written
  // out.
  const std::string arm = "https://management.azure.com";
  const std::vector<Case> cases = {
      {"subscription letter case", arm + "/subscriptions/AB-12/resourceGroups/rg/providers/x?api-version=1", "",
       arm + "/Subscriptions/ab-12/providers/microsoft.insights/metrics", "", true},
      {"other subscription", arm + "/subscriptions/ab-12/resources", "", arm + "/subscriptions/cd-34/resources", "",
       false},
      {"subscription against none", arm + "/subscriptions/ab-12", "", arm + "/providers/Microsoft.ResourceGraph", "",
       false},
      {"the subscription list names none", arm + "/subscriptions?api-version=2020-01-01", "", arm + "/batch", "",
       true},
      {"host letter case and the default port", arm + "/batch", "", "https://Management.Azure.COM:443/batch", "", true},
      {"other port", arm + "/batch", "", "https://management.azure.com:8443/batch", "", false},
      {"other host", "https://westeurope.metrics.monitor.azure.com/subscriptions/ab-12/metrics:getBatch", "",
       "https://eastus.metrics.monitor.azure.com/subscriptions/ab-12/metrics:getBatch", "", false},
      {"scheme's default port", "http://fake.localhost/x", "", "http://fake.localhost:80/y", "", true},
      {"same user", arm + "/subscriptions/ab-12", "alice", arm + "/subscriptions/ab-12", "alice", true},
      {"other user", arm + "/subscriptions/ab-12", "alice", arm + "/subscriptions/ab-12", "bob", false},
      {"user against none", arm + "/subscriptions/ab-12", "alice", arm + "/subscriptions/ab-12", "", false},
  };
  for (const auto& c : cases) {
    auto a = HoldScopeOf(c.url_a, c.user_a);
    auto b = HoldScopeOf(c.url_b, c.user_b);
    // Stops before the dereference below if either URL gives no scope.
    ASSERT_TRUE(a && b) << c.name;
    EXPECT_EQ(a->key == b->key, c.same) << c.name;
  }
  auto scope = HoldScopeOf("https://Management.Azure.com/subscriptions/x", "");
  ASSERT_TRUE(scope);
  // The host comes out in lower case with the scheme's default port filled in, so both spellings
  // of one server share a hold.
  EXPECT_EQ(scope->host, "management.azure.com:443");
  // An IPv6 address keeps its brackets, which separate its colons from the port.
  EXPECT_EQ(HoldScopeOf("http://[::1]:9000/x", "")->host, "[::1]:9000");
  // Without a scheme and host there is nothing to hold, so no scope comes back.
  EXPECT_FALSE(HoldScopeOf("/subscriptions/x", ""));
  EXPECT_FALSE(HoldScopeOf("not a url", ""));
}

// A client's holds, driven by a clock the test moves and an Azure that
// answers what the test says.
class ThrottleHolds : public ::testing::Test {
 protected:
  static constexpr char kARM[] = "https://management.azure.localhost";

  // The clock function reads now_ through the fixture, so a test can move time after building the
  // middleware, which must not outlive the fixture.
  http::MiddlewarePtr middleware(const std::string& uid, bool per_user = false) {
    return ThrottleHoldMiddleware({.datasource_uid = uid,
                                   .service = "Azure Monitor",
                                   .per_user = per_user,
                                   .logger = sdk::log::Logger(sink_),
                                   .now = [this] { return now_; }});
  }

  // Azure's 429 with `retry_after` (none when empty).
  static http::Response throttled(const std::string& retry_after) {
    http::Response r;
    r.status = 429;
    if (!retry_after.empty()) r.header.Set("Retry-After", retry_after);
    // A recognisable id and body let a test tell that a held request got a copy of this very
    // answer.
    r.header.Set("X-Ms-Request-Id", "req-429");
    r.body = R"({"error":{"code":"TooManyRequests"}})";
    return r;
  }

  // Sends `path` through `mw`; Azure answers `answer` when the request
  // reaches it (200 when none).
  http::Response send(const http::MiddlewarePtr& mw, const std::string& path,
                      std::optional<http::Response> answer = std::nullopt, const Context& ctx = Context::Background()) {
    http::Request req;
    req.url = std::string(kARM) + path;
    auto resp = mw->RoundTrip(ctx, req, [&](const Context&, http::Request& r) -> Result<http::Response> {
      // sizeof counts the closing zero of kARM, so one less is the length of the base and what
      // remains is the path.
      sent_.push_back(r.url.substr(sizeof(kARM) - 1));
      // The fallback is a 200, so a 429 from a send() without an answer can only have come from
      // the middleware.
      if (answer) return *answer;
      http::Response ok;
      ok.status = 200;
      ok.body = "{}";
      return ok;
    });
    EXPECT_TRUE(resp);
    return resp ? *resp : http::Response{};
  }

  static double held(const std::string& uid) {
    return HeldRequestsCounter().WithLabelValues({uid, "Azure Monitor"}).Value();
  }

  std::shared_ptr<kv::test::LogCapture> sink_ = std::make_shared<kv::test::LogCapture>();
  Time now_ = kNow;
  // Not guarded by a lock, so send() is for one thread at a time. The concurrent test calls the
  // middleware itself.
  std::vector<std::string> sent_;
};

TEST_F(ThrottleHolds, HeldPerSubscriptionUntilAzuresTime) {
  auto mw = middleware("hold-sub");
  const std::string sub_a = "/subscriptions/aaa/providers/microsoft.insights/metrics";
  const std::string sub_b = "/subscriptions/bbb/providers/microsoft.insights/metrics";
  EXPECT_EQ(send(mw, sub_a, throttled("30")).status, 429);

  now_ += 10s;
  // Another path, and the subscription in capitals: the hold follows the subscription, not the
  // exact URL.
  const http::Response copy = send(mw, "/SUBSCRIPTIONS/AAA/resourceGroups/rg/resources");
  EXPECT_EQ(copy.status, 429);
  // The stored answer is handed out unchanged: it still says 30 although 20 s remain.
  EXPECT_EQ(copy.header.Get("Retry-After"), "30");
  EXPECT_EQ(copy.header.Get("X-Ms-Request-Id"), "req-429");
  EXPECT_EQ(copy.body, R"({"error":{"code":"TooManyRequests"}})");
  EXPECT_EQ(send(mw, sub_b).status, 200) << "another subscription is not held";
  // A URL that names no subscription has a scope of its own, apart from both subscriptions.
  EXPECT_EQ(send(mw, "/providers/Microsoft.ResourceGraph/resources").status, 200);
  EXPECT_EQ(held("hold-sub"), 1);

  now_ = kNow + 29s;
  EXPECT_EQ(send(mw, sub_a).status, 429);
  // The end itself is no longer held: 29 s is refused, 30 s goes through.
  now_ = kNow + 30s;
  EXPECT_EQ(send(mw, sub_a).status, 200) << "the time Azure named has passed";
  // The two refused requests, at 10 s and at 29 s, are missing here and make up the count of 2
  // below.
  EXPECT_EQ(sent_, (std::vector<std::string>{sub_a, sub_b, "/providers/Microsoft.ResourceGraph/resources", sub_a}));
  EXPECT_EQ(held("hold-sub"), 2);
  EXPECT_EQ(held("hold-other-ds"), 0);
}

TEST_F(ThrottleHolds, AnHTTPDateAndTheFiveMinuteCap) {
  const std::vector<std::pair<std::string, std::chrono::seconds>> cases = {
      {base::FormatHTTPDate(kNow + 45s), 45s},
      {"3600", 300s},
      {base::FormatHTTPDate(kNow + 24h), 300s},
  };
  for (const auto& [retry_after, lasts] : cases) {
    SCOPED_TRACE(retry_after);
    // A new middleware starts without holds. The clock goes back to kNow, where the hold of the
    // case before would still be running.
    auto mw = middleware("hold-cap");
    now_ = kNow;
    sent_.clear();
    send(mw, "/subscriptions/aaa/resources", throttled(retry_after));
    now_ = kNow + lasts - 1s;
    EXPECT_EQ(send(mw, "/subscriptions/aaa/resources").status, 429);
    now_ = kNow + lasts;
    EXPECT_EQ(send(mw, "/subscriptions/aaa/resources").status, 200);
    // The throttled request and the one after the hold reached Azure; the one a second before the
    // end did not.
    EXPECT_EQ(sent_.size(), 2u);
  }
}

TEST_F(ThrottleHolds, NoHoldWithoutAUsableRetryAfter) {
  for (const std::string retry_after : {"", "soon", "-1", "0"}) {
    SCOPED_TRACE(retry_after);
    auto mw = middleware("hold-none");
    sent_.clear();
    EXPECT_EQ(send(mw, "/subscriptions/aaa/resources", throttled(retry_after)).status, 429);
    // The 429 is passed on to its caller, but with no usable time the next request goes straight
    // to Azure.
    EXPECT_EQ(send(mw, "/subscriptions/aaa/resources").status, 200);
    EXPECT_EQ(sent_.size(), 2u);
  }
  EXPECT_EQ(held("hold-none"), 0);
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(ThrottleHolds, EachSignedInUserHasHoldsOfTheirOwn) {
  auto as = [](const std::string& login) {
    return tokens::WithCurrentUser(Context::Background(),
                                   {sdk::backend::User{login, "", "", ""}, "id-token-" + login, "", ""});
  };
  const std::string path = "/subscriptions/aaa/resources";
  struct Case {
    bool per_user;
    int bob_status;
  };
  // With per_user, alice's 429 leaves bob's request alone. Without it both share one hold, so bob
  // is refused as well.
  for (const auto& c : {Case{true, 200}, Case{false, 429}}) {
    SCOPED_TRACE(c.per_user ? "per user" : "service credentials");
    auto mw = middleware("hold-users", c.per_user);
    send(mw, path, throttled("60"), as("alice"));
    EXPECT_EQ(send(mw, path, std::nullopt, as("alice")).status, 429);
    EXPECT_EQ(send(mw, path, std::nullopt, as("bob")).status, c.bob_status);
  }
}

TEST_F(ThrottleHolds, OneWarningPerHoldAndLaterAnswersExtendIt) {
  auto mw = middleware("hold-warn");
  const std::string path = "/subscriptions/aaa/resources";
  // Two requests on their way when Azure starts throttling: the first back
  // starts the hold, the second (named a later time) extends it.
  http::Request outer;
  outer.url = std::string(kARM) + path;
  // The outer request has passed the hold check when the inner one is sent from inside its round
  // trip. The inner 429 comes back first and names 10 s, then the outer one names 60 s. This
  // orders two overlapping requests on one thread, and would block for good if the middleware kept
  // a plain mutex locked while waiting for Azure.
  auto resp = mw->RoundTrip(Context::Background(), outer, [&](const Context&, http::Request&) -> Result<http::Response> {
    EXPECT_EQ(send(mw, path, throttled("10")).status, 429);
    return throttled("60");
  });
  ASSERT_TRUE(resp);
  // Past the first end at 10 s and before the second at 60 s, so a 429 here proves the extension.
  now_ = kNow + 30s;
  EXPECT_EQ(send(mw, path).status, 429);
  EXPECT_EQ(send(mw, path).header.Get("Retry-After"), "60") << "the latest answer is handed out";

  auto warnings = sink_->Messages("Azure is throttling this datasource: requests held until the time Azure named");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["@level"], "warn");
  EXPECT_EQ(warnings[0]["datasource_uid"], "hold-warn");
  EXPECT_EQ(warnings[0]["service"], "Azure Monitor");
  EXPECT_EQ(warnings[0]["host"], "management.azure.localhost:443");
  // The warning was written when the hold began, so it names the first end and not the extended
  // one.
  EXPECT_EQ(warnings[0]["until"], "2027-01-03T06:00:10Z");

  // A hold that began after the last one ended warns again.
  now_ = kNow + 60s;
  // At 60 s the extended hold is just over, so this request reaches Azure and its 429 begins a new
  // one.
  send(mw, path, throttled("5"));
  EXPECT_EQ(sink_->Messages("Azure is throttling this datasource: requests held until the time Azure named").size(), 2u);
}

// Requests on their way at once while Azure throttles each of them: every
// caller is either sent or held, the count of held ones matches, and the
// concurrent 429s begin one hold with one warning.
TEST_F(ThrottleHolds, ConcurrentCallersMeetOneHold) {
  constexpr int kCallers = 16;
  auto mw = middleware("hold-concurrent");
  // The counter may already hold a value for this uid, for instance when the test is repeated in
  // one process, so the difference is checked.
  const double before = held("hold-concurrent");
  std::atomic<int> sent{0};
  std::vector<int> statuses(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      http::Request req;
      req.url = std::string(kARM) + "/subscriptions/aaa/resources";
      auto resp = mw->RoundTrip(Context::Background(), req, [&](const Context&, http::Request&) -> Result<http::Response> {
        ++sent;
        return throttled("30");
      });
      // Each thread writes its own element, so no lock is needed; -1 marks a failed round trip.
      statuses[static_cast<size_t>(i)] = resp ? resp->status : -1;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(statuses, std::vector<int>(kCallers, 429));
  // No hold exists at the start, so at least one caller must get through to Azure.
  EXPECT_GE(sent.load(), 1);
  // If 5 of the 16 callers reach Azure, the other 11 must have been counted as held.
  EXPECT_EQ(held("hold-concurrent") - before, kCallers - sent.load());
  // The clock stands still, so the hold cannot end and begin again during the test: a second
  // warning would mean that two 429s each started a hold.
  EXPECT_EQ(sink_->Messages("Azure is throttling this datasource: requests held until the time Azure named").size(), 1u);
}

}  // namespace
}  // namespace kv::azure::traffic
