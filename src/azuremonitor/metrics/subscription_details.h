#pragma once
// Display names of subscriptions for legends, looked up at the resource
// manager and kept for five minutes per datasource. Concurrent look-ups of
// one subscription share one request, except with per-user credentials: the
// answer depends on who asks, so those are neither cached nor shared.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "azure/credentials/azure_credentials.h"
#include "base/context.h"
#include "base/error.h"
#include "base/single_flight.h"
#include "sdk/httpclient/http.h"

namespace kv::azmon::metrics {

inline constexpr char kSubscriptionDetailsAPIVersion[] = "2022-12-01";
inline constexpr std::chrono::minutes kSubscriptionCacheTTL{5};

// A display name as kept and handed out: shared, so a cached one is not copied.
using SubscriptionName = std::shared_ptr<const std::string>;

struct subscriptionCacheEntry {
  SubscriptionName displayName;
  std::chrono::system_clock::time_point expiresAt;
};

class SubscriptionLookup {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit SubscriptionLookup(Clock clock = {});

  // The display name of `subscription_id` under `base_url`, the resource
  // manager of the datasource `datasource_id` in `datasource_namespace`.
  Result<std::string> retrieveSubscriptionDetails(const sdk::httpclient::ClientPtr& client, const Context& ctx,
                                                  const std::string& subscription_id, const std::string& base_url,
                                                  int64_t datasource_id, const std::string& datasource_namespace,
                                                  const azure::credentials::CredentialsPtr& credentials);
  // The same, shared with the cache (never null on success).
  Result<SubscriptionName> SharedSubscriptionName(const sdk::httpclient::ClientPtr& client, const Context& ctx,
                                                  const std::string& subscription_id, const std::string& base_url,
                                                  int64_t datasource_id, const std::string& datasource_namespace,
                                                  const azure::credentials::CredentialsPtr& credentials);

  // "<namespace>|<datasource ID>|<base URL>|<subscription ID>".
  static std::string CacheKey(std::string_view datasource_namespace, int64_t datasource_id,
                              std::string_view base_url, std::string_view subscription_id);

  // Waits until `count` look-ups have joined the running one for `key`
  // (false after `limit`). Lets tests line callers up.
  bool AwaitWaiters(std::string_view key, std::size_t count, std::chrono::nanoseconds limit) {
    return flights_.AwaitWaiters(key, count, limit);
  }

 private:
  SubscriptionName cached(std::string_view key) const;  // null when absent or expired
  Result<std::string> fetch(const sdk::httpclient::ClientPtr& client, const Context& ctx,
                            const std::string& subscription_id, const std::string& base_url, int64_t datasource_id,
                            const std::string& datasource_namespace) const;

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, subscriptionCacheEntry, std::less<>> cache_;
  base::SingleFlight<Result<SubscriptionName>> flights_;
};

}  // namespace kv::azmon::metrics
