/*
 * Keeps Azure's 429 answers in a table by scope and serves later requests of the same scope from
 * it. RoundTrip looks the scope up before sending; after a 429 it stores the answer with the end
 * time that HoldEnd reads from the header. HoldScopeOf builds the key on both sides, so a lookup
 * finds what an earlier answer stored. A mutex guards the table, and an atomic flag beside it lets
 * requests pass without locking while it is empty.
 */
#include "azure/traffic/throttle_holds.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include "azure/tokens/user_context.h"
#include "base/format.h"
#include "base/http_date.h"
#include "base/url.h"

namespace kv::azure::traffic {

namespace {

namespace http = sdk::httpclient;

constexpr std::string_view kSubscriptionsPrefix = "/subscriptions/";

class ThrottleHoldMW : public http::Middleware {
 public:
  // held_ takes its labels from options_, since o has been moved from by then. This relies on
  // options_ being declared before held_.
  explicit ThrottleHoldMW(ThrottleHoldOptions o)
      : options_(std::move(o)), held_(HeldRequestsCounter().WithLabelValues({options_.datasource_uid, options_.service})) {}

  std::string Name() const override { return kThrottleHoldMiddlewareName; }

  Result<http::Response> RoundTrip(const Context& ctx, http::Request& req, const http::Next& next) override {
    const auto scopeOf = [&] { return HoldScopeOf(req.url, options_.per_user ? userLogin(ctx) : std::string_view()); };
    // Most of the time nothing is held: the URL is read only when it matters.
    std::optional<HoldScope> scope;
    // The relaxed flag is only a hint: a stale value costs a request sent or a needless lookup,
    // while the decision itself is made under mu_.
    if (any_.load(std::memory_order_relaxed) && (scope = scopeOf())) {
      if (auto answer = heldAnswer(scope->key)) {
        held_.Inc();
        return std::move(*answer);
      }
    }
    auto resp = next(ctx, req);
    // A scope worked out before sending is used again; otherwise the URL is parsed here, and only
    // for a 429.
    if (resp && resp->status == 429 && (scope || (scope = scopeOf()))) remember(*scope, *resp);
    return resp;
  }

 private:
  struct Hold {
    tokens::Time until;
    http::Response answer;
  };

  static std::string_view userLogin(const Context& ctx) {
    const tokens::CurrentUserContext* user = tokens::GetCurrentUser(ctx);
    return user != nullptr && user->User ? std::string_view(user->User->Login) : std::string_view();
  }

  std::optional<http::Response> heldAnswer(const std::string& key) {
    const tokens::Time now = options_.now();
    std::lock_guard lock(mu_);
    auto it = holds_.find(key);
    if (it == holds_.end()) return std::nullopt;
    // A hold is over at exactly its end time. The lookup that notices removes it and resets the
    // flag under the same lock, so flag and table stay in step.
    if (now >= it->second.until) {
      holds_.erase(it);
      any_.store(!holds_.empty(), std::memory_order_relaxed);
      return std::nullopt;
    }
    return it->second.answer;
  }

  void remember(const HoldScope& scope, const http::Response& answer) {
    const tokens::Time now = options_.now();
    // Without a usable time there is no hold: the caller still gets the 429, and the next request
    // is sent.
    const auto until = HoldEnd(answer.header.Get("Retry-After"), now);
    if (!until) return;
    {
      std::lock_guard lock(mu_);
      // Ended holds go first, so a scope whose hold has run out counts as new below and is logged
      // again. This also drops scopes that are no longer asked for.
      std::erase_if(holds_, [&](const auto& entry) { return now >= entry.second.until; });
      auto [it, began] = holds_.try_emplace(scope.key, Hold{*until, answer});
      any_.store(true, std::memory_order_relaxed);
      if (!began) {
        // Requests sent before the hold began come back throttled too: the
        // latest answer is the one to hand out, until the later of the times.
        it->second.until = std::max(it->second.until, *until);
        it->second.answer = answer;
        return;
      }
    }
    // Logged after the lock is released, and only for the 429 that began the hold, not for those
    // that extend it.
    options_.logger.Warn("Azure is throttling this datasource: requests held until the time Azure named",
                         {"datasource_uid", options_.datasource_uid, "service", options_.service, "host", scope.host,
                          "until",
                          base::FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(*until), -1)});
  }

  ThrottleHoldOptions options_;
  sdk::metrics::Counter& held_;
  std::mutex mu_;
  std::map<std::string, Hold> holds_;
  std::atomic<bool> any_{false};  // holds_ is not empty
};

}  // namespace

sdk::metrics::CounterVec& HeldRequestsCounter(sdk::metrics::Registry& r) {
  return r.Counters({.namespace_ = "korvane",
                     .name = "azure_monitor_plugin_held_requests_total",
                     .help = "Requests not sent because Azure throttled their scope and named a time to wait"},
                    {"datasource_uid", "service"});
}

// With `now` at 12:00:00, "120" ends at 12:02:00, "300" and "900" both end at 12:05:00, and "0"
// gives none.
std::optional<tokens::Time> HoldEnd(std::string_view retry_after, tokens::Time now) {
  const std::string_view text = base::TrimSpace(retry_after);
  if (text.empty()) return std::nullopt;
  const tokens::Time latest = now + kMaxThrottleHold;
  tokens::Time until;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t seconds = 0;
    // The number is compared with the cap before it becomes a duration, so a huge one cannot
    // overflow the addition.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Only digits: a failure is a number too large to hold, and the cap applies.
    until = ec == std::errc() && seconds < static_cast<uint64_t>(std::chrono::seconds(kMaxThrottleHold).count())
                ? now + std::chrono::seconds(seconds)
                : latest;
  } else {
    base::SysTime date;
    if (!base::ParseHTTPDate(text, &date)) return std::nullopt;
    until = std::min(std::chrono::time_point_cast<tokens::Time::duration>(date), latest);
  }
  if (until <= now) return std::nullopt;
  return until;
}

// For an https URL with host "API.Example" and path "/Subscriptions/AB-1/x", and user "ann", the
// key is "api.example:443", "ab-1" and "ann" joined by line feeds.
std::optional<HoldScope> HoldScopeOf(std::string_view url, std::string_view user) {
  auto u = base::ParseURL(url);
  if (!u || u->Hostname().empty()) return std::nullopt;
  std::string port = u->Port();
  // Filling in the port puts a URL that spells out 443 and one that leaves it out in the same
  // scope.
  if (port.empty()) port = u->scheme == "http" ? "80" : "443";
  std::string host = base::ToLower(u->Hostname());
  // A colon here means an IPv6 address, which needs brackets to stay apart from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  HoldScope scope;
  scope.host = host + ":" + port;
  scope.key = scope.host;
  // Both separators are written even when a part is empty, so a subscription can never be taken
  // for a user name.
  scope.key.push_back('\n');
  if (base::StartsWithFold(u->path, kSubscriptionsPrefix)) {
    const std::string_view rest = std::string_view(u->path).substr(kSubscriptionsPrefix.size());
    scope.key += base::ToLower(rest.substr(0, rest.find('/')));
  }
  scope.key.push_back('\n');
  scope.key.append(user);
  return scope;
}

http::MiddlewarePtr ThrottleHoldMiddleware(ThrottleHoldOptions options) {
  return std::make_shared<ThrottleHoldMW>(std::move(options));
}

}  // namespace kv::azure::traffic
