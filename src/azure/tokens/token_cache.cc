#include "azure/tokens/token_cache.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "sdk/backend/call_context.h"
#include "sdk/backend/call_info.h"

namespace kv::azure::tokens {

namespace {

// A token is handed out only while it has this much life left.
constexpr auto kFreshness = std::chrono::minutes(2);

std::string handedOut(const std::string& token) {
  std::string out;
  out.reserve(token.size() + kTokenSchemeRoom);
  out.append(token);
  return out;
}

// A map whose lookups take a shared lock; insertion keeps the first value
// stored for a key.
// Looks std::string keys up by their text, without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
class ConcurrentMap {
 public:
  std::shared_ptr<V> Find(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  // The stored value, inserting `make()` when the key is new.
  template <typename Make>
  std::shared_ptr<V> LoadOrStore(std::string_view key, Make make) {
    if (auto v = Find(key)) return v;
    std::unique_lock lock(mu_);
    auto [it, inserted] = map_.try_emplace(std::string(key), nullptr);
    if (inserted) it->second = make();
    return it->second;
  }
  // Replaces `old` by `make()` unless another task replaced it first; the
  // stored value either way.
  template <typename Make>
  std::shared_ptr<V> Replace(const std::string& key, const std::shared_ptr<V>& old, Make make) {
    std::unique_lock lock(mu_);
    auto& slot = map_[key];
    if (slot == old || !slot) slot = make();
    return slot;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<V>, TextHash, std::equal_to<>> map_;
};

struct ScopesCacheEntry {
  ScopesCacheEntry(TokenRetrieverPtr r, std::vector<std::string> s) : retriever(std::move(r)), scopes(std::move(s)) {}
  TokenRetrieverPtr retriever;
  std::vector<std::string> scopes;
  std::mutex mu;
  std::condition_variable cond;
  bool refreshing = false;
  std::optional<AccessToken> token;
};

struct CredentialCacheEntry {
  explicit CredentialCacheEntry(TokenRetrieverPtr r) : retriever(std::move(r)) {}
  TokenRetrieverPtr retriever;
  std::atomic<bool> initialized{false};
  std::mutex init_mu;
  ConcurrentMap<ScopesCacheEntry> scopes;

  // The acquire load pairs with the release store, so a task that skips the mutex still sees what
  // Init wrote. A failed Init leaves the flag unset, and the next caller tries again.
  Status ensureInit() {
    if (initialized.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(init_mu);
    if (initialized.load(std::memory_order_relaxed)) return {};
    if (auto st = retriever->Init(); !st) return st;
    initialized.store(true, std::memory_order_release);
    return {};
  }
};

class TokenCacheImpl : public ConcurrentTokenCache {
 public:
  explicit TokenCacheImpl(NowFunc now) : now_(std::move(now)) {}

  Result<std::string> GetAccessToken(const Context& ctx, const TokenRetrieverPtr& retriever,
                                     const std::vector<std::string>& scopes) override {
    std::string tenant_key = TenantKey(ctx);
    if (tenant_key.empty() && retriever->StackScoped()) tenant_key = StackOfRequest(ctx);
    // Built in a buffer the thread keeps: the key is only looked up, and
    // stored once per credential. Nothing below reenters the cache before
    // the key's last use.
    thread_local std::string key;
    key.clear();
    retriever->AppendCacheKey(key, tenant_key);

    auto make = [&] { return std::make_shared<CredentialCacheEntry>(retriever); };
    std::shared_ptr<CredentialCacheEntry> entry = credentials_.Find(key);
    if (entry) {
      // An entry whose own retriever has expired is rebuilt from this one.
      if (auto expiry = entry->retriever->GetExpiry(); expiry && *expiry <= now_()) {
        entry = credentials_.Replace(key, entry, make);
      }
    } else {
      entry = credentials_.LoadOrStore(key, make);
    }
    if (auto st = entry->ensureInit(); !st) return Fail(st.error());

    // One scope is its own key: the common case builds no key text.
    std::string joined;
    const std::string_view scopes_key = scopes.size() == 1 ? std::string_view(scopes.front())
                                                           : std::string_view(joined = ScopesKey(scopes));
    auto scopes_entry = entry->scopes.LoadOrStore(
        scopes_key, [&] { return std::make_shared<ScopesCacheEntry>(entry->retriever, scopes); });
    return getToken(ctx, *scopes_entry);
  }

 private:
  // The comparison is strict: at 12:00:00 a token expiring at 12:02:00 is fetched again, while one
  // expiring at 12:02:01 is served.
  bool fresh(const ScopesCacheEntry& e) const { return e.token && e.token->ExpiresOn > now_() + kFreshness; }

  Result<std::string> getToken(const Context& ctx, ScopesCacheEntry& e) {
    std::unique_lock lock(e.mu);
    for (;;) {
      if (fresh(e)) return handedOut(e.token->Token);
      if (!e.refreshing) break;
      e.cond.wait(lock);
    }
    e.refreshing = true;
    lock.unlock();

    // Fetch without holding the lock; every exit clears the flag and wakes
    // the waiters, who fetch in turn if this fetch failed.
    Result<AccessToken> fetched = Fail("token fetch did not run");
    try {
      fetched = e.retriever->GetAccessToken(ctx, e.scopes);
    } catch (...) {
      lock.lock();
      e.refreshing = false;
      e.cond.notify_all();
      throw;
    }
    lock.lock();
    e.refreshing = false;
    if (fetched) e.token = *fetched;
    e.cond.notify_all();
    if (!fetched) return Fail(fetched.error());
    return handedOut(fetched->Token);
  }

  NowFunc now_;
  ConcurrentMap<CredentialCacheEntry> credentials_;
};

}  // namespace

TokenCachePtr NewConcurrentTokenCache(NowFunc now) { return std::make_shared<TokenCacheImpl>(std::move(now)); }

const TokenCachePtr& ProcessTokenCache() {
  static const TokenCachePtr cache = NewConcurrentTokenCache();
  return cache;
}

std::string TenantKey(const Context& ctx) { return sdk::backend::TenantIDFromContext(ctx); }

std::string StackOfRequest(const Context& ctx) {
  const std::string ns = sdk::backend::PluginConfigFromContext(ctx).Namespace;
  static const std::regex stack(R"(^stacks-([0-9]+)$)");
  std::smatch m;
  // The whole namespace must match: "stacks-42" gives "42", but "stacks-42a" gives "".
  if (std::regex_match(ns, m, stack)) return m[1].str();
  return "";
}

std::string ScopesKey(const std::vector<std::string>& scopes) {
  if (scopes.size() == 1) return scopes.front();
  std::vector<std::string> sorted = scopes;
  if (sorted.size() >= 2) std::sort(sorted.begin(), sorted.end());
  std::string key;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) key += ' ';
    key += sorted[i];
  }
  return key;
}

}  // namespace kv::azure::tokens
