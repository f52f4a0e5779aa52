/*
 * Sends requests from several threads through one merging middleware and checks which of them
 * reach a fake downstream. The downstream holds its answers until a chosen state is reached, so
 * the overlap is forced and not left to timing. The counter of merged requests is both a result
 * and a signal: it rises while a caller still waits for another's answer, which tells the holder
 * when to let go.
 */
#include "azure/traffic/request_merging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kv::azure::traffic {
namespace {

namespace http = sdk::httpclient;
using namespace std::chrono_literals;

// The tests compare this count with absolute numbers, so each needs a uid that no other test uses.
double merged(const std::string& uid) { return MergedRequestsCounter().WithLabelValues({uid, "Azure Monitor"}).Value(); }

// Waits until `done` holds; false after 20 s.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// A downstream that holds every request until `release` says so, and counts
// what it was sent.
class Downstream {
 public:
  // `release` runs without the lock held and possibly on several threads at once, so it must guard
  // any state of its own.
  explicit Downstream(std::function<bool(int sent)> release) : release_(std::move(release)) {}

  Result<http::Response> Send(const http::Request& req) {
    {
      // The count rises before the wait, and the lock is given up first: sent() takes the same
      // mutex, so holding it here would deadlock and keep other senders from being counted.
      std::lock_guard lock(mu_);
      ++sent_;
    }
    EXPECT_TRUE(eventually([&] { return release_(sent()); })) << "the answer was held for too long";
    http::Response r;
    r.status = 200;
    // The body repeats the whole request, so a caller handed the answer to a different one would
    // show.
    r.body = "answer to " + req.method + " " + req.url + " " + req.body;
    return r;
  }
  int sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::function<bool(int)> release_;
  std::mutex mu_;
  int sent_ = 0;
};

// Runs `n` calls at once through `mw`; `make(i)` builds call i's request.
std::vector<Result<http::Response>> runAtOnce(const http::MiddlewarePtr& mw, Downstream& down, int n,
                                              const std::function<http::Request(int)>& make) {
  // The slots exist before any thread starts and each thread writes only its own, so no lock is
  // needed. A slot never filled remains a failure.
  std::vector<Result<http::Response>> out(static_cast<size_t>(n), Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // `i` is copied because the loop goes on changing it. The other captures are references, valid
    // because all threads are joined before the function returns.
    threads.emplace_back([&, i] {
      http::Request req = make(i);
      out[static_cast<size_t>(i)] =
          mw->RoundTrip(Context::Background(), req, [&](const Context&, http::Request& r) { return down.Send(r); });
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

http::Request request(std::string url, std::string method = "GET", std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(RequestMerging, IdenticalConcurrentRequestsAreSentOnce) {
  const std::string uid = "ds-merge-same";
  auto mw = RequestMergingMiddleware(uid, "Azure Monitor");
  // The one request is answered once the 49 other callers wait for it.
  Downstream down([&](int) { return merged(uid) >= 49; });
  const std::string url = "https://management.azure.localhost/subscriptions/s/metrics?api-version=2021";
  auto got = runAtOnce(mw, down, 50, [&](int) { return request(url, "POST", R"({"filter":"x"})"); });
  EXPECT_EQ(down.sent(), 1);
  EXPECT_EQ(merged(uid), 49);
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "answer to POST " + url + R"( {"filter":"x"})");
  }

  // Once answered, the same request is sent again.
  Downstream later([](int) { return true; });
  // A new downstream starts counting from zero. One more send with the merged count still at 49
  // shows that a finished answer is not kept for later callers.
  auto again = runAtOnce(mw, later, 1, [&](int) { return request(url, "POST", R"({"filter":"x"})"); });
  EXPECT_TRUE(again[0]);
  EXPECT_EQ(later.sent(), 1);
  EXPECT_EQ(merged(uid), 49);
}

TEST(RequestMerging, DifferentRequestsAndWritesAreNotMerged) {
  struct Case {
    std::string name;
    std::function<http::Request(int)> make;
  };
  const std::string base = "https://management.azure.localhost/x";
  // In the first three cases the two calls differ in one part: for methods, call 0 is POST and
  // call 1 is GET. The last two send identical calls, yet PUT and DELETE must each go out, as
  // every write has its own effect.
  const std::vector<Case> cases = {
      {"different URLs", [&](int i) { return request(base + "?n=" + std::to_string(i)); }},
      {"different bodies", [&](int i) { return request(base, "POST", std::to_string(i)); }},
      {"different methods", [&](int i) { return request(base, i % 2 ? "GET" : "POST"); }},
      {"writes", [&](int) { return request(base, "PUT", "{}"); }},
      {"deletes", [&](int) { return request(base, "DELETE"); }},
  };
  for (const auto& c : cases) {
    const std::string uid = "ds-merge-" + c.name;
    auto mw = RequestMergingMiddleware(uid, "Azure Monitor");
    // Each answer is held until both calls reached the downstream: neither
    // waited for the other.
    Downstream down([](int sent) { return sent == 2; });
    // If the two calls were merged, the count would stay at 1, and the sender would wait out its
    // 20 s and fail.
    auto got = runAtOnce(mw, down, 2, c.make);
    EXPECT_EQ(down.sent(), 2) << c.name;
    EXPECT_EQ(merged(uid), 0) << c.name;
    for (const auto& r : got) EXPECT_TRUE(r) << c.name;
  }
}

TEST(RequestMerging, CallersSendTheirOwnWhenTheSenderWasCancelled) {
  const std::string uid = "ds-merge-cancel";
  auto mw = RequestMergingMiddleware(uid, "Azure Monitor");
  const std::string url = "https://management.azure.localhost/y";
  // Only the first caller can be cancelled; the second runs under the background context, so the
  // first one's cancellation must not become its result.
  auto [leader_ctx, cancel] = Context::Background().WithCancel();
  std::mutex mu;
  int sent = 0;
  auto next = [&](const Context& ctx, http::Request&) -> Result<http::Response> {
    int me = 0;
    {
      std::lock_guard lock(mu);
      me = ++sent;
    }
    if (me == 1) {
      // The first sender is cancelled while the second caller waits on it.
      EXPECT_TRUE(eventually([&] { return merged(uid) >= 1; }));
      cancel();
      return Fail(ctx.Err());
    }
    http::Response r;
    r.status = 200;
    r.body = "own";
    return r;
  };
  // Each result is written by one thread and read only after both joins.
  Result<http::Response> first = Fail("not run"), second = Fail("not run");
  std::thread a([&] {
    http::Request req = request(url);
    first = mw->RoundTrip(leader_ctx, req, next);
  });
  // The second caller starts only once the first is inside `next`, which fixes who sends and who
  // waits.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return sent == 1;
  }));
  std::thread b([&] {
    http::Request req = request(url);
    second = mw->RoundTrip(Context::Background(), req, next);
  });
  a.join();
  b.join();
  EXPECT_FALSE(first);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->body, "own");
  // One send was cancelled and one was the second caller's own. The joins make this read safe
  // without the lock.
  EXPECT_EQ(sent, 2);
}

}  // namespace
}  // namespace kv::azure::traffic
