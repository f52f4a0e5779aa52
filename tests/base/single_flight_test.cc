/*
 * Starts overlapping calls from several threads and checks that equal keys share one run, its
 * value or its exception, while unequal keys run apart. The work blocks on a latch while the test
 * waits until the other callers are known to have joined. Only then is the latch opened, so the
 * result doesn't depend on how the threads are scheduled.
 */
#include "base/single_flight.h"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kv::base {
namespace {

TEST(SingleFlight, JoinersShareTheRunningCall) {
  SingleFlight<std::string> group;
  std::atomic<int> runs{0};
  std::latch release(1);
  auto work = [&] {
    ++runs;
    release.wait();
    return std::string("answer");
  };

  std::vector<SingleFlight<std::string>::Outcome> outcomes(5);
  std::vector<std::thread> threads;
  for (auto& o : outcomes) threads.emplace_back([&] { o = group.Do("k", work); });
  // Of five callers one runs the work, so four must be waiting. Opening the latch earlier could
  // let a late thread start a second run.
  ASSERT_TRUE(group.AwaitWaiters("k", 4, std::chrono::seconds(30)));
  // Another key is not held up by the running one.
  EXPECT_EQ(group.Do("other", [] { return std::string("own"); }).value, "own");
  release.count_down();
  for (auto& t : threads) t.join();

  EXPECT_EQ(runs.load(), 1);
  int shared = 0;
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.value, "answer");
    shared += o.shared;
  }
  // Only the caller that ran the work reports shared as false.
  EXPECT_EQ(shared, 4);

  // Once finished, the next call runs the work again.
  auto again = group.Do("k", [] { return std::string("fresh"); });
  EXPECT_EQ(again.value, "fresh");
  EXPECT_FALSE(again.shared);
  // Nothing is running under the key now, so the wait times out and returns false.
  EXPECT_FALSE(group.AwaitWaiters("k", 1, std::chrono::milliseconds(1)));
}

TEST(SingleFlight, ExceptionReachesEveryCaller) {
  SingleFlight<int> group;
  std::latch release(1);
  std::atomic<int> thrown{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      try {
        group.Do("k", [&]() -> int {
          release.wait();
          throw std::runtime_error("boom");
        });
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "boom") ++thrown;
      }
    });
  }
  ASSERT_TRUE(group.AwaitWaiters("k", 2, std::chrono::seconds(30)));
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(thrown.load(), 3);
  // A run that threw leaves nothing behind: the key starts afresh.
  EXPECT_EQ(group.Do("k", [] { return 7; }).value, 7);
}


// Keys short enough to sit in the run's record and longer ones (given as a
// view or handed over) merge alike; keys alike up to a point stay apart.
TEST(SingleFlight, KeysOfEveryLengthMergeOnlyWithEqualKeys) {
  const std::string head(3000, 'k');
  struct Case {
    std::string key, other;
    bool hand_over;
  };
  const std::vector<Case> cases = {
      {"short", "shorT", false},
      {head, head + "x", false},
      {head, head + "x", true},
      {head.substr(0, 1024), head.substr(0, 1025), false},
      {head.substr(0, 1025), head.substr(0, 1024), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    SingleFlight<std::string> group;
    std::latch release(1), first_runs(1), second_runs(1);
    std::atomic<int> runs{0};
    auto call = [&](const std::string& key) {
      // The first run opens first_runs and the next second_runs, then both block on release.
      auto work = [&] {
        (++runs == 1 ? first_runs : second_runs).count_down();
        release.wait();
        return key;
      };
      return c.hand_over ? group.Do(std::string(key), work) : group.Do(std::string_view(key), work);
    };
    SingleFlight<std::string>::Outcome first, joined;
    std::thread a([&] { first = call(c.key); });
    // Thread a must be inside the work before b starts, which fixes a as the runner and b as the
    // joiner in the checks below.
    first_runs.wait();
    std::thread b([&] { joined = call(c.key); });
    ASSERT_TRUE(group.AwaitWaiters(c.key, 1, std::chrono::seconds(30)));
    // A key that is not equal runs on its own, even while the first waits.
    std::thread o([&] { EXPECT_EQ(call(c.other).value, c.other); });
    // Returns only if the unequal key got its own run while release was still closed.
    second_runs.wait();
    release.count_down();
    a.join();
    b.join();
    o.join();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(first.value, c.key);
    EXPECT_FALSE(first.shared);
    EXPECT_EQ(joined.value, c.key);
    EXPECT_TRUE(joined.shared);
  }
}

}  // namespace
}  // namespace kv::base
