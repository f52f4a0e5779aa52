/*
 * Drives the token cache with a clock moved by hand and a scripted retriever, to check when tokens
 * are reused, refetched, shared or kept apart. The clock feeds both the cache and the retriever,
 * so a token's expiry and the cache's idea of the present move together. The retriever numbers its
 * fetches and puts the number into the token text, so a returned token tells which fetch, and
 * which retriever, produced it. Tests set the retriever's public fields before the request they
 * should affect. The last test uses no cache and compares the key texts of the real retrievers.
 */
#include "azure/tokens/token_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "azure/tokens/service_retrievers.h"
#include "sdk/backend/call_context.h"
#include "sdk/backend/call_info.h"

namespace kv::azure::tokens {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  // Atomic because concurrent requests read it from several threads. The start lies far after
  // zero, so that a default Time{} counts as past in the test of expired retrievers.
  std::atomic<int64_t> seconds{1'700'000'000};
  NowFunc fn() {
    // The returned function keeps a pointer to this clock, so the clock must outlive whatever
    // holds the function.
    return [this] { return Time(std::chrono::seconds(seconds.load())); };
  }
  Time now() const { return Time(std::chrono::seconds(seconds.load())); }
};

// A retriever whose tokens, failures and pace the test decides.
class ScriptedRetriever : public TokenRetriever {
 public:
  ScriptedRetriever(std::string name, ManualClock& clock) : name_(std::move(name)), clock_(clock) {}

  Result<AccessToken> GetAccessToken(const Context&, const std::vector<std::string>& scopes) override {
    // Counted before the gate, so calls waiting there already show up as overlapping.
    const int now_in_flight = ++in_flight;
    int seen = most_in_flight.load();
    // A failed exchange reloads `seen`, so the loop ends when this thread has stored its count or
    // another has stored one at least as high.
    while (now_in_flight > seen && !most_in_flight.compare_exchange_weak(seen, now_in_flight)) {
    }
    {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return gate_open; });
    }
    // The number is taken after the gate, so it follows the order in which calls leave it, not the
    // order in which they arrive.
    const int n = ++fetches;
    --in_flight;
    last_scopes = scopes;
    // A failed fetch uses up its number too: with fail_first at 1, fetch 1 fails and the first
    // token handed out ends in 2.
    if (n <= fail_first) return Fail("fetch " + std::to_string(n) + " failed");
    return AccessToken{name_ + "-token-" + std::to_string(n), clock_.now() + lifetime};
  }
  // The retriever's name is left out of the key, so two retrievers with the same key_part and
  // tenant collide on purpose.
  std::string GetCacheKey(const std::string& tenant_key) const override { return "test|" + key_part + "|" + tenant_key; }
  std::optional<Time> GetExpiry() const override { return expiry; }
  Status Init() override {
    ++inits;
    if (inits <= init_failures) return Fail("init failed");
    return {};
  }
  bool StackScoped() const override { return stack_scoped; }

  // Has to be called before the requests that should wait, since a call already past the gate is
  // not stopped.
  void Hold() {
    std::lock_guard lock(gate_mu);
    gate_open = false;
  }
  void Release() {
    {
      std::lock_guard lock(gate_mu);
      gate_open = true;
    }
    // The waiting side checks gate_open under the same mutex, so a call arriving after this
    // wake-up sees the open gate and does not hang.
    gate_cv.notify_all();
  }

  std::string key_part = "creds";
  std::chrono::seconds lifetime{3600};
  int fail_first = 0;
  int init_failures = 0;
  std::optional<Time> expiry;
  bool stack_scoped = false;
  std::atomic<int> fetches{0}, inits{0}, in_flight{0}, most_in_flight{0};
  std::vector<std::string> last_scopes;

 private:
  std::string name_;
  ManualClock& clock_;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = true;
};

class TokenCacheTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  // Built from clock_, which is declared first and therefore destroyed last. Each test gets its
  // own cache, so keys may repeat between tests.
  TokenCachePtr cache_ = NewConcurrentTokenCache(clock_.fn());
  Context ctx_ = Context::Background();
};

// A token is served again only with more than about 120 s left: one living 119 s is fetched anew
// at once, one living 121 s is reused.
TEST_F(TokenCacheTest, FreshnessLeavesTwoMinutes) {
  struct Case {
    int lifetime_seconds;
    int fetches;
  };
  for (const Case c : {Case{119, 2}, Case{121, 1}}) {
    SCOPED_TRACE(c.lifetime_seconds);
    auto r = std::make_shared<ScriptedRetriever>("r", clock_);
    // Both cases run against one cache. With a shared key the second case would meet the first
    // one's entry, and its own retriever's count would be off.
    r->key_part = "fresh" + std::to_string(c.lifetime_seconds);
    r->lifetime = std::chrono::seconds(c.lifetime_seconds);
    auto first = cache_->GetAccessToken(ctx_, r, {"s/.default"});
    auto second = cache_->GetAccessToken(ctx_, r, {"s/.default"});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(r->fetches, c.fetches);
    EXPECT_EQ(*second, "r-token-" + std::to_string(c.fetches));
  }
}

TEST_F(TokenCacheTest, TokenIsRefetchedWhenTheClockPassesTheMargin) {
  auto r = std::make_shared<ScriptedRetriever>("r", clock_);
  r->lifetime = 600s;
  ASSERT_TRUE(cache_->GetAccessToken(ctx_, r, {"s"}));
  clock_.seconds += 479;  // 121 s left
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, r, {"s"}), "r-token-1");
  clock_.seconds += 2;  // 119 s left
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, r, {"s"}), "r-token-2");
}

// The closed gate keeps the first fetch running while other threads arrive. The sleep only makes
// the overlap likely: a thread that comes late finds the fresh token, so the count stays 1 either
// way.
TEST_F(TokenCacheTest, ConcurrentRequestsShareOneFetch) {
  auto r = std::make_shared<ScriptedRetriever>("r", clock_);
  r->Hold();
  std::vector<std::thread> threads;
  // Filled with failures so that a slot no thread wrote fails the test. Each thread writes its own
  // element, which needs no lock.
  std::vector<Result<std::string>> results(10, Fail("not run"));
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] { results[i] = cache_->GetAccessToken(ctx_, r, {"a", "b"}); });
  }
  std::this_thread::sleep_for(100ms);
  r->Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(r->fetches, 1);
  for (const auto& res : results) {
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(*res, "r-token-1");
  }
}

TEST_F(TokenCacheTest, AfterAFailedFetchTheWaitersFetchOneAtATime) {
  struct Case {
    int fail_first;
    int want_fetches;
    int want_failures;
  };
  // Always failing: every task fetches once, never two at once. Failing
  // once: the failure goes to the fetching task only, the next fetch serves
  // everyone else.
  for (const Case c : {Case{1000, 10, 10}, Case{1, 2, 1}}) {
    SCOPED_TRACE(c.fail_first);
    auto r = std::make_shared<ScriptedRetriever>("r", clock_);
    r->key_part = "fail" + std::to_string(c.fail_first);
    r->fail_first = c.fail_first;
    r->Hold();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        if (!cache_->GetAccessToken(ctx_, r, {"s"})) ++failures;
      });
    }
    std::this_thread::sleep_for(100ms);
    r->Release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(r->fetches, c.want_fetches);
    EXPECT_EQ(failures, c.want_failures);
    // A second fetch started beside the first would raise this to 2 even while the gate is closed.
    EXPECT_EQ(r->most_in_flight, 1);
  }
}

TEST_F(TokenCacheTest, FailedFetchKeepsTheOldTokenButDoesNotServeIt) {
  auto r = std::make_shared<ScriptedRetriever>("r", clock_);
  r->lifetime = 200s;
  ASSERT_EQ(*cache_->GetAccessToken(ctx_, r, {"s"}), "r-token-1");
  // 200 s less 100 s leaves 100 s, under the two-minute margin though the token has not yet
  // expired.
  clock_.seconds += 100;  // no longer fresh
  // Fetch 1 has already been counted, so the limit of 2 hits just the next fetch, and fetch 3
  // succeeds.
  r->fail_first = 2;      // the second fetch fails
  auto failed = cache_->GetAccessToken(ctx_, r, {"s"});
  // The caller gets the fetch error, although the earlier token would still be valid for 100 s.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fetch 2 failed");
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, r, {"s"}), "r-token-3");
}

TEST_F(TokenCacheTest, KeysSeparateTenantsAndScopeSets) {
  auto r = std::make_shared<ScriptedRetriever>("r", clock_);
  const Context tenant_a = sdk::backend::WithTenantID(ctx_, "tenant-a");
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, r, {"x", "y"}), "r-token-1");
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, r, {"y", "x"}), "r-token-1") << "order of scopes does not matter";
  EXPECT_EQ(*cache_->GetAccessToken(tenant_a, r, {"x", "y"}), "r-token-2") << "a tenant has its own tokens";
  EXPECT_EQ(*cache_->GetAccessToken(tenant_a, r, {"y", "x"}), "r-token-2");
  // A smaller scope set is a key of its own: the token for x and y is not reused for x alone.
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, r, {"x"}), "r-token-3");
  EXPECT_EQ(r->fetches, 3);

  EXPECT_EQ(ScopesKey({"b/.default", "a/.default"}), "a/.default b/.default");
  EXPECT_EQ(ScopesKey({"only"}), "only");
}

TEST_F(TokenCacheTest, EqualCredentialsShareTokensAcrossRetrievers) {
  auto one = std::make_shared<ScriptedRetriever>("one", clock_);
  auto two = std::make_shared<ScriptedRetriever>("two", clock_);
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, one, {"s"}), "one-token-1");
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, two, {"s"}), "one-token-1");
  // The entry made through `one` answers for `two` as well, because their keys are equal.
  EXPECT_EQ(two->fetches, 0);
  // The key is asked for on each request, so the change moves `two` to a new entry.
  two->key_part = "other creds";
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, two, {"s"}), "two-token-1");
}

TEST_F(TokenCacheTest, FailedInitIsTriedAgain) {
  auto r = std::make_shared<ScriptedRetriever>("r", clock_);
  r->init_failures = 1;
  auto first = cache_->GetAccessToken(ctx_, r, {"s"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "init failed");
  // A failed Init stops the request before any fetch.
  EXPECT_EQ(r->fetches, 0);
  auto second = cache_->GetAccessToken(ctx_, r, {"s"});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(cache_->GetAccessToken(ctx_, r, {"s"}));
  // The first request fails in Init, the second repeats it and succeeds, the third skips it: two
  // runs for three requests.
  EXPECT_EQ(r->inits, 2) << "an initialised entry is not initialised again";
}

TEST_F(TokenCacheTest, ExpiredRetrieverEntriesAreReplaced) {
  // An entry whose retriever has expired is rebuilt with the caller's
  // retriever, so its tokens are not reused.
  auto old_r = std::make_shared<ScriptedRetriever>("old", clock_);
  old_r->expiry = clock_.now() + 10s;
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, old_r, {"s"}), "old-token-1");
  auto new_r = std::make_shared<ScriptedRetriever>("new", clock_);
  new_r->expiry = clock_.now() + 3600s;
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, new_r, {"s"}), "old-token-1") << "the stored retriever is still valid";
  // The clock now equals the stored retriever's expiry, which already counts as expired. Its token
  // still has 3590 s to live, so the change of token comes from the retriever's expiry alone.
  clock_.seconds += 10;
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, new_r, {"s"}), "new-token-1");
  EXPECT_EQ(*cache_->GetAccessToken(ctx_, new_r, {"s"}), "new-token-1");

  auto zero = std::make_shared<ScriptedRetriever>("zero", clock_);
  zero->key_part = "no-exp";
  // A set but long past expiry, unlike the empty optional the other tests leave. The fetched token
  // would be fresh for an hour, yet it is not reused.
  zero->expiry = Time{};
  cache_->GetAccessToken(ctx_, zero, {"s"});
  cache_->GetAccessToken(ctx_, zero, {"s"});
  EXPECT_EQ(zero->fetches, 2) << "an expiry in the past rebuilds the entry on every request";
}

TEST_F(TokenCacheTest, StackScopedRetrieversAreKeyedByStack) {
  auto r = std::make_shared<ScriptedRetriever>("r", clock_);
  r->stack_scoped = true;
  sdk::backend::PluginContext pc;
  pc.Namespace = "stacks-12";
  const Context stack12 = sdk::backend::WithPluginContext(ctx_, pc);
  pc.Namespace = "stacks-34";
  const Context stack34 = sdk::backend::WithPluginContext(ctx_, pc);
  EXPECT_EQ(*cache_->GetAccessToken(stack12, r, {"s"}), "r-token-1");
  EXPECT_EQ(*cache_->GetAccessToken(stack34, r, {"s"}), "r-token-2");
  // Entries of different stacks live side by side: asking for stack 34 did not displace the token
  // of stack 12.
  EXPECT_EQ(*cache_->GetAccessToken(stack12, r, {"s"}), "r-token-1");
  // A tenant wins over the stack.
  EXPECT_EQ(*cache_->GetAccessToken(sdk::backend::WithTenantID(stack34, "t"), r, {"s"}), "r-token-3");

  EXPECT_EQ(StackOfRequest(stack12), "12");
  // Letters after the number make the whole namespace unusable rather than being cut off, so the
  // result is empty and not 12.
  pc.Namespace = "stacks-12a";
  EXPECT_EQ(StackOfRequest(sdk::backend::WithPluginContext(ctx_, pc)), "");
  pc.Namespace = "default";
  EXPECT_EQ(StackOfRequest(sdk::backend::WithPluginContext(ctx_, pc)), "");
}

TEST(ServiceRetrieverKeys, AppendedAsBuiltAndApartForEveryCredential) {
  // The cache looks keys up as the retrievers append them: the text must be
  // the key itself, and no two credentials or tenants may share one. The
  // secret is named by its digest only.
  const std::shared_ptr<TokenRetriever> retrievers[] = {
      std::make_shared<ClientSecretTokenRetriever>("https://login.localhost/", "tenant", "client", "s3cr3t-value"),
      std::make_shared<ClientSecretTokenRetriever>("https://login.localhost/", "tenant", "client", "other-value"),
      std::make_shared<ClientSecretTokenRetriever>("https://login.localhost/", "tenant", "client-2", "s3cr3t-value"),
      std::make_shared<ClientSecretTokenRetriever>("https://other.localhost/", "tenant", "client", "s3cr3t-value"),
      std::make_shared<ManagedIdentityTokenRetriever>(""),
      std::make_shared<ManagedIdentityTokenRetriever>("client"),
      std::make_shared<WorkloadIdentityTokenRetriever>("tenant", "client", "/token-file"),
      std::make_shared<WorkloadIdentityTokenRetriever>("", "", "/token-file"),
  };
  std::set<std::string> keys;
  for (const auto& r : retrievers) {
    for (const std::string tenant : {"", "tenant-b"}) {
      const std::string key = r->GetCacheKey(tenant);
      // The text put in front shows that AppendCacheKey adds to what is there instead of replacing
      // it.
      std::string appended = "before|";
      r->AppendCacheKey(appended, tenant);
      EXPECT_EQ(appended, "before|" + key);
      EXPECT_EQ(key.find("s3cr3t-value"), std::string::npos) << key;
      keys.insert(key);
    }
  }
  // The set drops repeats, so eight retrievers with two tenants each must leave 16 keys. One
  // shared key would make it 15 or fewer.
  EXPECT_EQ(keys.size(), 2 * std::size(retrievers));
}

}  // namespace
}  // namespace kv::azure::tokens
