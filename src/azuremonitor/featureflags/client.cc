/*
 * Answers a boolean flag from a cache, and asks the flag service only when no fresh answer is
 * held. isEnabled reads the OpenFeature settings from the call's context, derives a cache key and
 * looks it up; on a miss it goes through flight_ to evaluate, which sends the request, stores the
 * entry and counts the outcome. The cache and the provider table each have their own mutex, and
 * neither is held while a request is running. An entry records that the default applies but not
 * which default, so isEnabled fills that in last.
 */
#include "azuremonitor/featureflags/client.h"

#include <utility>

#include "base/time_math.h"
#include "sdk/config/korvane_cfg.h"
#include "sdk/httpclient/transport.h"

namespace kv::azmon::featureflags {

namespace {

constexpr auto kDefaultTTL = 60s;

sdk::metrics::CounterVec& evaluationsCounter(sdk::metrics::Registry& r) {
  return r.Counters({.namespace_ = "korvane",
                     .name = "azure_monitor_plugin_feature_flag_evaluations_total",
                     .help = "Feature flag evaluations by flag and outcome (hit, miss, error, unconfigured)"},
                    {"flag", "outcome"});
}

sdk::metrics::HistogramVec& requestDurations(sdk::metrics::Registry& r) {
  return r.Histograms({.namespace_ = "korvane",
                       .name = "azure_monitor_plugin_feature_flag_request_duration_seconds",
                       .help = "Duration of OFREP feature flag requests in seconds"},
                      {"flag"}, {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5});
}

}  // namespace

std::string_view OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::kHit: return "hit";
    case Outcome::kMiss: return "miss";
    case Outcome::kError: return "error";
    case Outcome::kUnconfigured: return "unconfigured";
  }
  return "";
}

// The 2 added to the reserved size is for the two separators. The targeting key is part of the
// key, so two namespaces asking for the same flag get separate entries.
std::string CacheKey(std::string_view flag, std::string_view provider_url, std::string_view targeting_key) {
  std::string key;
  key.reserve(flag.size() + provider_url.size() + targeting_key.size() + 2);
  key.append(flag).append("|").append(provider_url).append("|").append(targeting_key);
  return key;
}

// An empty clock or logger and a null registry are replaced by defaults here, so the methods need
// no checks for them. The two metric families are held by reference and must outlive the client.
Client::Client(Options options)
    : transport_(std::move(options.transport)),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      logger_(options.logger ? std::move(*options.logger) : sdk::log::Default()),
      request_timeout_(options.request_timeout),
      evaluations_(evaluationsCounter(options.registry ? *options.registry : sdk::metrics::Registry::Default())),
      durations_(requestDurations(options.registry ? *options.registry : sdk::metrics::Registry::Default())) {}

void Client::count(std::string_view flag, Outcome outcome) {
  evaluations_.WithLabelValues({std::string(flag), std::string(OutcomeText(outcome))}).Inc();
}

std::optional<cacheEntry> Client::lookup(const std::string& key, bool fresh_only) const {
  std::shared_lock lock(cache_mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  // The comparison is strict: an entry stored at 100s with a 60s time to live is served until just
  // before 160s and is stale at 160s itself.
  if (fresh_only && !(it->second.expires > clock_())) return std::nullopt;
  return it->second;
}

std::shared_ptr<const OfrepProvider> Client::provider(const std::string& url) {
  std::lock_guard lock(providers_mu_);
  // operator[] inserts a null pointer for a URL not seen before, which the next line fills under
  // the same lock, so concurrent callers share one provider per URL.
  auto& p = providers_[url];
  if (!p) p = std::make_shared<const OfrepProvider>(url, transport_, request_timeout_);
  return p;
}

bool Client::isEnabled(const Context& ctx, std::string_view flag, bool default_value) {
  const sdk::config::KorvaneCfg cfg = sdk::config::KorvaneConfigFromContext(ctx);
  Result<sdk::config::OpenFeatureConfig> of = cfg.OpenFeature();
  if (!of) {
    // A host without OpenFeature is an expected setup and stays out of the log; only a
    // configuration that cannot be read is reported.
    if (!Is(of.error(), sdk::config::ErrOpenFeatureNotConfigured())) {
      logger_.Debug("Invalid OpenFeature configuration from the host", {"error", of.error()});
    }
    count(flag, Outcome::kUnconfigured);
    return default_value;
  }
  if (of->ProviderType == kFeaturesServiceProvider) {
    count(flag, Outcome::kUnconfigured);
    return default_value;
  }

  const EvaluationContext ec = BuildEvaluationContext(ctx, of->ContextAttrs);
  const std::string key = CacheKey(flag, of->URL, TargetingKey(ec));

  cacheEntry entry;
  if (auto cached = lookup(key, /*fresh_only=*/true)) {
    count(flag, Outcome::kHit);
    entry = *cached;
  } else {
    // The evaluation outlives the call that starts it: the callers that join
    // it must not lose their answer because the first caller went away.
    const Context detached = ctx.WithoutCancel();
    entry = flight_.Do(key, [&] { return evaluate(detached, key, flag, of->URL, of->CacheTTL, ec); }).value;
  }
  // The default is applied per caller, because merged callers may pass different ones: a
  // useDefault entry gives true to a caller whose default is true and false to another.
  return entry.useDefault ? default_value : entry.value;
}

cacheEntry Client::evaluate(const Context& ctx, const std::string& key, std::string_view flag, const std::string& url,
                            std::chrono::nanoseconds ttl, const EvaluationContext& ec) {
  // Another evaluation of this key may have finished between the caller's lookup and this one's
  // start; without the second look the same request would be sent again.
  if (auto cached = lookup(key, /*fresh_only=*/true)) {
    count(flag, Outcome::kHit);
    return *cached;
  }
  std::shared_ptr<const OfrepProvider> p = provider(url);

  const TimePoint started = clock_();
  // The false passed here never reaches a caller as a default: an error answer is replaced below,
  // and a disabled flag sets useDefault.
  BoolResolution answer = p->BooleanEvaluation(ctx, flag, /*default_value=*/false, ec);
  const std::chrono::duration<double> elapsed = clock_() - started;
  durations_.WithLabelValues({std::string(flag)}).Observe(elapsed.count());

  cacheEntry entry{.value = answer.value, .useDefault = answer.reason == kReasonDisabled};
  Outcome outcome = Outcome::kMiss;
  if (answer.reason == kReasonError) {
    logger_.Warn("Feature flag evaluation failed",
                 {"flag", flag, "error", answer.error_code + ": " + answer.error_message});
    // The last known answer, even an expired one, beats the default.
    if (auto previous = lookup(key, /*fresh_only=*/false)) {
      // This copies the old expiry too, but it is overwritten below, so a kept answer gets a full
      // new time to live and a failing service is not asked again on every call.
      entry = *previous;
    } else {
      entry = cacheEntry{.useDefault = true};
    }
    outcome = Outcome::kError;
  }
  // The clock is read again after the answer, so a slow request does not shorten the entry's life.
  // A zero or negative ttl becomes 60s, and a huge one saturates instead of wrapping into the
  // past.
  entry.expires =
      base::AddSaturating(clock_(), ttl > std::chrono::nanoseconds::zero() ? ttl : std::chrono::nanoseconds(kDefaultTTL));
  count(flag, outcome);
  {
    std::unique_lock lock(cache_mu_);
    cache_[key] = entry;
  }
  return entry;
}

Client& DefaultClient() {
  static Client client({.transport = sdk::httpclient::DefaultTransport()->AsNext()});
  return client;
}

bool isEnabled(const Context& ctx, std::string_view flag, bool default_value) {
  return DefaultClient().isEnabled(ctx, flag, default_value);
}

}  // namespace kv::azmon::featureflags
