#pragma once
// The process-wide feature flag client: evaluates boolean flags at the
// host's flag service, caches each answer for a time to live, merges
// concurrent evaluations of one flag, and falls back to the caller's default
// (or the last known value) whenever the service is not configured or does
// not decide. Every evaluation is counted by outcome.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "azuremonitor/featureflags/ofrep_provider.h"
#include "base/context.h"
#include "base/single_flight.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/logger.h"
#include "sdk/metrics/registry.h"

namespace kv::azmon::featureflags {

using namespace std::chrono_literals;

// The flag that lets the metrics executor use the batch API.
inline constexpr char kAzureMonitorBatchAPIFlag[] = "datasources.azureMonitorBatchAPI";
// A provider type whose flags are not served over OFREP.
inline constexpr char kFeaturesServiceProvider[] = "features-service";

enum class Outcome { kHit, kMiss, kError, kUnconfigured };
std::string_view OutcomeText(Outcome o);  // "hit", "miss", "error", "unconfigured"

using TimePoint = std::chrono::steady_clock::time_point;

struct cacheEntry {
  bool value = false;
  bool useDefault = false;  // the caller's default applies instead of value
  TimePoint expires{};
};

// Cache key: flag "|" provider URL "|" targeting key.
std::string CacheKey(std::string_view flag, std::string_view provider_url, std::string_view targeting_key);

class Client {
 public:
  using Clock = std::function<TimePoint()>;

  struct Options {
    // Sends the flag requests; required.
    sdk::httpclient::Next transport;
    // Defaults to the steady clock.
    Clock clock;
    // Defaults to the process registry.
    sdk::metrics::Registry* registry = nullptr;
    // Defaults to the process logger.
    std::optional<sdk::log::Logger> logger;
    std::chrono::nanoseconds request_timeout = 5s;
  };

  explicit Client(Options options);

  // The flag's value for this call, or `default_value`; never fails.
  bool isEnabled(const Context& ctx, std::string_view flag, bool default_value);

  // Waits until `count` evaluations have joined the running one for this
  // cache key (false after `limit`). For tests of the merging.
  bool AwaitJoined(std::string_view cache_key, std::size_t count, std::chrono::nanoseconds limit) {
    return flight_.AwaitWaiters(cache_key, count, limit);
  }

 private:
  std::shared_ptr<const OfrepProvider> provider(const std::string& url);
  cacheEntry evaluate(const Context& ctx, const std::string& key, std::string_view flag, const std::string& url,
                      std::chrono::nanoseconds ttl, const EvaluationContext& ec);
  std::optional<cacheEntry> lookup(const std::string& key, bool fresh_only) const;
  void count(std::string_view flag, Outcome outcome);

  sdk::httpclient::Next transport_;
  Clock clock_;
  sdk::log::Logger logger_;
  std::chrono::nanoseconds request_timeout_;
  sdk::metrics::CounterVec& evaluations_;
  sdk::metrics::HistogramVec& durations_;

  base::SingleFlight<cacheEntry> flight_;
  std::mutex providers_mu_;
  std::map<std::string, std::shared_ptr<const OfrepProvider>> providers_;
  mutable std::shared_mutex cache_mu_;
  std::map<std::string, cacheEntry, std::less<>> cache_;
};

// The client of the process, made on first use with the default transport.
Client& DefaultClient();

// isEnabled on the client of the process.
bool isEnabled(const Context& ctx, std::string_view flag, bool default_value);

}  // namespace kv::azmon::featureflags
