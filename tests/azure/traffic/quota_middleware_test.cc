/*
 * Checks the quota code from the inside out: first the two header parsers against tables, then the
 * watcher that decides when a quota is low, then the middleware that joins them to gauges and log
 * lines. The middleware test feeds a fixed series of answers through one instance, since a warning
 * depends on the peak seen in earlier answers. The order of steps in the watcher and middleware
 * tests is therefore part of what they check.
 */
#include "azure/traffic/quota_middleware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/support/log_capture.h"

namespace kv::azure::traffic {
namespace {

namespace http = sdk::httpclient;

// Names are canonicalized before they are added, so the cases can write them in lower case.
base::Header headers(std::vector<std::pair<std::string, std::string>> list) {
  base::Header h;
  for (auto& [k, v] : list) h.Add(base::CanonicalHeaderKey(k), v);
  return h;
}

TEST(QuotaHeaders, ReadsTheRemaindersAzureSends) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, double>> want;
  };
  // In the last case a bad entry is dropped alone, not with its whole header: "no-count" lacks a
  // count, "Policy;x" has no number, ";5" has no name, and "Good;7" still comes through. A
  // negative or empty remainder gives no reading either, rather than a zero that would look like a
  // used-up quota.
  const std::vector<Case> cases = {
      {"resource manager reads",
       {{"x-ms-ratelimit-remaining-subscription-reads", "11999"}, {"x-ms-ratelimit-remaining-tenant-reads", " 59 "},
        {"Content-Type", "application/json"}},
       {{"subscription-reads", 11999}, {"tenant-reads", 59}}},
      {"resource-level policies",
       {{"x-ms-ratelimit-remaining-resource", "Microsoft.Compute/HighCostGet3Min;159,Microsoft.Compute/HighCostGet30Min;799"}},
       {{"resource:Microsoft.Compute/HighCostGet3Min", 159}, {"resource:Microsoft.Compute/HighCostGet30Min", 799}}},
      {"resource graph user quota",
       {{"x-ms-user-quota-remaining", "14"}, {"x-ms-user-quota-resets-after", "00:00:05"}},
       {{"user-quota", 14}}},
      {"malformed values are skipped",
       {{"x-ms-ratelimit-remaining-subscription-reads", "many"}, {"x-ms-ratelimit-remaining-tenant-reads", "-3"},
        {"x-ms-ratelimit-remaining-resource", "no-count,Policy;x,;5,Good;7"}, {"x-ms-user-quota-remaining", ""}},
       {{"resource:Good", 7}}},
  };
  for (const auto& c : cases) {
    auto got = ReadQuotaHeaders(headers(c.headers));
    std::vector<std::pair<std::string, double>> flat;
    for (const auto& r : got) flat.emplace_back(r.quota, r.remaining);
    // Both sides are sorted because the order of the readings is not checked. A duplicate or extra
    // reading still fails the comparison.
    std::sort(flat.begin(), flat.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(flat, want) << c.name;
  }
}

TEST(QuotaHeaders, ResetsAfter) {
  // 01:02:03 is 3600 + 120 + 3 = 3723 seconds. Hours may pass 24, but 60 minutes are refused. Text
  // without exactly three numeric parts gives -1, which stays distinct from a real wait of zero.
  const std::vector<std::pair<std::string, double>> cases = {
      {"00:00:05", 5}, {"01:02:03", 3723}, {"36:00:00", 129600}, {"00:60:00", -1}, {"5", -1},
      {"00:00", -1},   {"a:b:c", -1},      {"00:00:05:00", -1},  {"", -1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseQuotaResetsAfter(text), want) << text;
}

// One warning per window: under a tenth of the window's peak, again only
// after the quota was refilled to half its peak or more.
TEST(QuotaWatch, WarnsOncePerWindow) {
  QuotaWatch watch;
  struct Step {
    double remaining;
    bool warn;
    double peak;
  };
  // With a peak of 1000 the limit is 100: 100 itself is silent and 99 warns. The rises to 300 and
  // 60 stay below half the peak, so the window goes on. At 500, exactly half, a new window starts
  // with 500 as its peak; 49 is under its tenth of 50 and warns once.
  const std::vector<Step> steps = {
      {1000, false, 1000}, {400, false, 1000}, {100, false, 1000}, {99, true, 1000}, {20, false, 1000},
      {300, false, 1000},  {60, false, 1000},  {500, false, 500},  {49, true, 500},  {49, false, 500},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    double peak = 0;
    EXPECT_EQ(watch.Observe("subscription-reads", steps[i].remaining, &peak), steps[i].warn) << "step " << i;
    EXPECT_EQ(peak, steps[i].peak) << "step " << i;
  }
  double peak = 0;
  // A first reading is its own peak, so even a small 10 is not under a tenth of it.
  EXPECT_FALSE(watch.Observe("tenant-reads", 10, &peak)) << "each quota has its own window";
}

TEST(QuotaMiddleware, SetsGaugesAndWarnsThroughTheLogger) {
  auto sink = std::make_shared<kv::test::LogCapture>();
  auto mw = QuotaMiddleware("ds-quota", "Azure Monitor", sdk::log::Logger(sink));
  // The first answer sets the peak to 12000 and so the limit to 1200. 900 falls below it and
  // warns; 800 is in the same window and stays silent.
  std::vector<base::Header> answers = {
      headers({{"x-ms-ratelimit-remaining-subscription-reads", "12000"}}),
      headers({{"x-ms-ratelimit-remaining-subscription-reads", "900"}, {"x-ms-user-quota-resets-after", "00:01:30"}}),
      headers({{"x-ms-ratelimit-remaining-subscription-reads", "800"}}),
  };
  for (const auto& h : answers) {
    http::Request req;
    req.url = "https://management.azure.localhost/subscriptions";
    auto resp = mw->RoundTrip(Context::Background(), req, [&](const Context&, http::Request&) -> Result<http::Response> {
      http::Response r;
      r.status = 200;
      r.header = h;
      return r;
    });
    ASSERT_TRUE(resp);
  }
  EXPECT_EQ(QuotaRemainingGauges().WithLabelValues({"ds-quota", "Azure Monitor", "subscription-reads"}).Value(), 800);
  // 00:01:30 is 90 seconds. The third answer had no reset header, so the gauge keeps the value
  // from the second.
  EXPECT_EQ(QuotaResetGauges().WithLabelValues({"ds-quota", "Azure Monitor"}).Value(), 90);
  auto warnings = sink->Messages("Azure quota nearly used up: requests may soon be throttled");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["@level"], "warn");
  EXPECT_EQ(warnings[0]["datasource_uid"], "ds-quota");
  EXPECT_EQ(warnings[0]["service"], "Azure Monitor");
  EXPECT_EQ(warnings[0]["quota"], "subscription-reads");
  // The warning reports the reading that triggered it, not the latest one, which is 800.
  EXPECT_EQ(warnings[0]["remaining"], 900);
  EXPECT_EQ(warnings[0]["peak"], 12000);

  // A failed exchange carries no headers and changes nothing.
  http::Request req;
  auto failed = mw->RoundTrip(Context::Background(), req,
                              [](const Context&, http::Request&) -> Result<http::Response> { return Fail("reset"); });
  // The failure reaches the caller, and the gauge below stays at 800 instead of dropping to zero.
  EXPECT_FALSE(failed);
  EXPECT_EQ(QuotaRemainingGauges().WithLabelValues({"ds-quota", "Azure Monitor", "subscription-reads"}).Value(), 800);
}

}  // namespace
}  // namespace kv::azure::traffic
