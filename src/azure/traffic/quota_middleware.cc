/*
 * Passes each request on and reads the quota headers of its answer, which goes back to the caller
 * unchanged. ReadQuotaHeaders turns the headers into readings; each one sets a gauge and then goes
 * to QuotaWatch, which decides whether to log a warning. The reset time takes a separate path
 * through ParseQuotaResetsAfter to its own gauge. Peaks and warning flags live in the middleware
 * object behind a mutex, while the gauge families come from the default registry. Values that
 * cannot be read are skipped and never fail the request.
 */
#include "azure/traffic/quota_middleware.h"

#include <charconv>
#include <memory>

#include "base/format.h"

namespace kv::azure::traffic {

namespace {

constexpr std::string_view kRateLimitPrefix = "x-ms-ratelimit-remaining-";
constexpr std::string_view kResourceQuota = "resource";
constexpr std::string_view kUserQuotaRemaining = "x-ms-user-quota-remaining";
constexpr std::string_view kUserQuotaResetsAfter = "x-ms-user-quota-resets-after";

// Accepts a whole non-negative integer with blanks around it: " 159 " gives 159, while "12a",
// "-1", "1.5" and numbers beyond int64 are refused. On failure *out is left untouched.
bool parseCount(std::string_view text, double* out) {
  text = base::TrimSpace(text);
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < 0) return false;
  *out = static_cast<double>(v);
  return true;
}

// "Microsoft.Compute/HighCostGet3Min;159,Microsoft.Compute/HighCostGet30Min;799"
void readResourcePolicies(std::string_view text, std::vector<QuotaReading>* out) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // Moves on before the item is examined, so that the `continue` statements below cannot loop on
    // the same item.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Splits at the last semicolon, so the count is what follows it even if the policy name holds
    // one. The first item of the example gives "resource:Microsoft.Compute/HighCostGet3Min" with
    // 159.
    const size_t semi = item.rfind(';');
    if (semi == std::string_view::npos) continue;
    const std::string_view policy = base::TrimSpace(item.substr(0, semi));
    double remaining = 0;
    if (policy.empty() || !parseCount(item.substr(semi + 1), &remaining)) continue;
    out->push_back({"resource:" + std::string(policy), remaining});
  }
}

class QuotaMW : public sdk::httpclient::Middleware {
 public:
  QuotaMW(std::string uid, std::string service, sdk::log::Logger logger)
      : uid_(std::move(uid)), service_(std::move(service)), logger_(std::move(logger)),
        remaining_(QuotaRemainingGauges()), resets_(QuotaResetGauges()) {}

  std::string Name() const override { return kQuotaMiddlewareName; }

  Result<sdk::httpclient::Response> RoundTrip(const Context& ctx, sdk::httpclient::Request& req,
                                              const sdk::httpclient::Next& next) override {
    auto resp = next(ctx, req);
    // A failed call has no headers to read; the gauges keep their last values.
    if (!resp) return resp;
    for (const auto& r : ReadQuotaHeaders(resp->header)) {
      remaining_.WithLabelValues({uid_, service_, r.quota}).Set(r.remaining);
      double peak = 0;
      if (watch_.Observe(r.quota, r.remaining, &peak)) {
        logger_.Warn("Azure quota nearly used up: requests may soon be throttled",
                     {"datasource_uid", uid_, "service", service_, "quota", r.quota, "remaining",
                      static_cast<int64_t>(r.remaining), "peak", static_cast<int64_t>(peak)});
      }
    }
    if (const std::string resets = resp->header.Get(kUserQuotaResetsAfter); !resets.empty()) {
      // A negative result marks a malformed time, which leaves the gauge as it was.
      if (const double seconds = ParseQuotaResetsAfter(resets); seconds >= 0) {
        resets_.WithLabelValues({uid_, service_}).Set(seconds);
      }
    }
    return resp;
  }

 private:
  std::string uid_;
  std::string service_;
  sdk::log::Logger logger_;
  // References, not copies: the registry's gauge families must outlive the middleware.
  sdk::metrics::GaugeVec& remaining_;
  sdk::metrics::GaugeVec& resets_;
  QuotaWatch watch_;
};

}  // namespace

// RoundTrip passes its label values without names, so their order must match the list here:
// datasource_uid, service, quota.
sdk::metrics::GaugeVec& QuotaRemainingGauges(sdk::metrics::Registry& r) {
  return r.Gauges({.namespace_ = "korvane",
                   .name = "azure_monitor_plugin_azure_quota_remaining",
                   .help = "Requests Azure still allows in the current quota window, from its remaining-quota headers"},
                  {"datasource_uid", "service", "quota"});
}

sdk::metrics::GaugeVec& QuotaResetGauges(sdk::metrics::Registry& r) {
  return r.Gauges({.namespace_ = "korvane",
                   .name = "azure_monitor_plugin_azure_quota_resets_after_seconds",
                   .help = "Seconds until Azure Resource Graph resets the user quota"},
                  {"datasource_uid", "service"});
}

std::vector<QuotaReading> ReadQuotaHeaders(const base::Header& header) {
  std::vector<QuotaReading> out;
  for (const auto& [name, values] : header) {
    // Of a repeated header just the first value is read further down.
    if (values.empty()) continue;
    // Most headers are none of these: they are told apart without a copy.
    const std::string_view name_text = name;
    double remaining = 0;
    if (base::EqualFold(name_text, kUserQuotaRemaining)) {
      if (parseCount(values.front(), &remaining)) out.push_back({"user-quota", remaining});
      continue;
    }
    if (!base::StartsWithFold(name_text, kRateLimitPrefix)) continue;
    // What follows the prefix names the quota: "x-ms-ratelimit-remaining-subscription-reads" gives
    // "subscription-reads". Lower case keeps one quota from splitting into several labels and
    // peaks.
    const std::string quota = base::ToLower(name_text.substr(kRateLimitPrefix.size()));
    if (quota == kResourceQuota) {
      readResourcePolicies(values.front(), &out);
    } else if (!quota.empty() && parseCount(values.front(), &remaining)) {
      out.push_back({quota, remaining});
    }
  }
  return out;
}

double ParseQuotaResetsAfter(std::string_view text) {
  text = base::TrimSpace(text);
  double parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t colon = text.find(':');
    // The first two parts must be followed by a colon and the third must not, so "01:02" and
    // "01:02:03:04" are both refused.
    if ((i < 2) != (colon != std::string_view::npos)) return -1;
    if (!parseCount(text.substr(0, colon), &parts[i])) return -1;
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  }
  if (parts[1] >= 60 || parts[2] >= 60) return -1;
  // "01:02:03" gives 3600 + 120 + 3 = 3723.
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

// With a peak of 1000, a reading of 100 stays quiet and 99 warns. Further low readings are silent
// until one reaches 500, which becomes the new peak, so the next warning comes below 50. *peak is
// set whatever the result.
bool QuotaWatch::Observe(const std::string& quota, double remaining, double* peak) {
  // Requests may finish on several threads at once; the lock makes the test and the update of
  // `warned` one step, so a single caller gets the warning.
  std::lock_guard lock(mu_);
  State& s = states_[quota];
  if (s.warned && remaining >= s.peak / 2) {
    // Refilled: a new window starts at this remainder.
    s.warned = false;
    s.peak = remaining;
  }
  // Until a warning is given the peak can only rise, so a refill before that does not lower it.
  if (remaining > s.peak) s.peak = remaining;
  *peak = s.peak;
  if (s.warned || remaining >= s.peak / 10) return false;
  s.warned = true;
  return true;
}

// Each call makes a middleware with its own QuotaWatch, so peaks and warnings are not shared
// between two of them.
sdk::httpclient::MiddlewarePtr QuotaMiddleware(std::string datasource_uid, std::string service,
                                               sdk::log::Logger logger) {
  return std::make_shared<QuotaMW>(std::move(datasource_uid), std::move(service), std::move(logger));
}

}  // namespace kv::azure::traffic
