/*
 * Checks that concurrent calls with the same key run the work once and share its outcome, be it a
 * value or an exception. Each test holds the work on a latch, waits until the other threads have
 * joined, and only then lets it finish. Nothing is kept afterwards, so a later call with that key
 * runs its own work.
 */
#include "base/single_flight.h"

#include <atomic>
#include <latch>
#include <stdexcept>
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

  // Sized before the threads start, so the references they write through stay valid. The results
  // are read only after the joins.
  std::vector<SingleFlight<std::string>::Outcome> outcomes(5);
  std::vector<std::thread> threads;
  for (auto& o : outcomes) threads.emplace_back([&] { o = group.Do("k", work); });
  // Of five callers one runs the work and four wait. Releasing the latch before they have joined
  // could let a late thread start a second run.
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
  EXPECT_EQ(shared, 4);

  // Once finished, the next call runs the work again.
  auto again = group.Do("k", [] { return std::string("fresh"); });
  EXPECT_EQ(again.value, "fresh");
  EXPECT_FALSE(again.shared);
  // The key has no running call now, so the wait times out and returns false.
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
  // A call that threw must also give up its key, or this one would not get its own 7.
  EXPECT_EQ(group.Do("k", [] { return 7; }).value, 7);
}

}  // namespace
}  // namespace kv::base
