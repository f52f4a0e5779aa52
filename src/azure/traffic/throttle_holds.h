#pragma once
// Throttle holds: when Azure answers 429 and names a time to wait in
// "Retry-After", the client stops asking for that long. Every refresh of
// every panel would otherwise ask again at once and keep the quota that all
// users of the datasource share empty. Until the time passes (five minutes
// at most), requests in the scope of the 429 are not sent: each gets a copy
// of Azure's answer, so callers handle it exactly as a 429 from Azure
// (batch metrics fall back to the resource-manager batch endpoint at once,
// the editor sees Azure's status, headers and body).
//
// A scope is the request's host and port, the subscription when the path
// begins "/subscriptions/<id>", and, for the signed-in user's credentials,
// the user. The middleware belongs to one client, and a client to one route
// of one datasource instance, so holds never cross datasources. Tokens come
// from Entra ID through the token provider's own client, never through here.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "azure/tokens/access_token.h"
#include "base/context.h"
#include "sdk/httpclient/http.h"
#include "sdk/log/logger.h"
#include "sdk/metrics/registry.h"

namespace kv::azure::traffic {

inline constexpr char kThrottleHoldMiddlewareName[] = "AzureThrottleHold";
// The longest hold, whatever time Azure names.
inline constexpr std::chrono::minutes kMaxThrottleHold{5};

// Requests answered from a hold instead of being sent, by datasource_uid and
// service.
sdk::metrics::CounterVec& HeldRequestsCounter(sdk::metrics::Registry& r = sdk::metrics::Registry::Default());

// When a hold that starts at `now` ends: the time "Retry-After" names (a
// number of seconds, or an HTTP date), but at most kMaxThrottleHold after
// `now`. None when the value does not parse or names no time after `now`.
std::optional<tokens::Time> HoldEnd(std::string_view retry_after, tokens::Time now);

// The scope of a request: "host:port" (the scheme's port when the URL names
// none), then the subscription ID in lower case when the path begins
// "/subscriptions/<id>" (letter case ignored), then `user`. `host` is the
// "host:port" part alone. None for a URL without a host.
struct HoldScope {
  std::string key;
  std::string host;
};
std::optional<HoldScope> HoldScopeOf(std::string_view url, std::string_view user);

struct ThrottleHoldOptions {
  std::string datasource_uid;
  std::string service;
  // The client's requests carry the signed-in user's credentials: each user
  // has holds of their own.
  bool per_user = false;
  sdk::log::Logger logger = sdk::log::Default();
  tokens::NowFunc now = tokens::SystemNow;
};

sdk::httpclient::MiddlewarePtr ThrottleHoldMiddleware(ThrottleHoldOptions options);

}  // namespace kv::azure::traffic
