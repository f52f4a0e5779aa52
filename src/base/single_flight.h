#pragma once
// Merges concurrent calls with the same key: the first caller runs the work,
// callers arriving while it runs wait and receive the same result (or the
// same exception). Once the work has finished, the next call runs it again.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv::base {

template <typename T>
class SingleFlight {
 public:
  struct Outcome {
    T value;
    bool shared = false;  // true for the callers that joined another's run
  };

  // `fn` is called as T(); `on_join`, when given, runs as a caller joins
  // another's run, before it waits. The callables are taken as they are and
  // the key is kept by the call itself: a merged request costs no function
  // wrapper and no copy of its key.
  template <typename Fn, typename OnJoin = std::nullptr_t>
  Outcome Do(std::string key, Fn&& fn, OnJoin&& on_join = nullptr) {
    std::unique_lock lock(mu_);
    if (auto it = findLocked(key); it != calls_.end()) {
      std::shared_ptr<Call> call = *it;
      ++call->waiters;
      if constexpr (!std::is_null_pointer_v<std::decay_t<OnJoin>>) {
        if constexpr (std::is_constructible_v<bool, OnJoin&>) {
          if (on_join) on_join();
        } else {
          on_join();
        }
      }
      cv_.notify_all();
      cv_.wait(lock, [&] { return call->done; });
      if (call->error) std::rethrow_exception(call->error);
      return {*call->value, true};
    }
    auto call = std::make_shared<Call>();
    call->key = std::move(key);
    calls_.push_back(call);
    lock.unlock();

    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    // Copied only for callers that joined: a lone caller keeps its value.
    if (call->waiters > 0) call->value = value;
    call->error = error;
    call->done = true;
    if (auto it = std::find(calls_.begin(), calls_.end(), call); it != calls_.end()) {
      *it = std::move(calls_.back());
      calls_.pop_back();
    }
    cv_.notify_all();
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return {std::move(*value), false};
  }

  // Waits until at least `count` callers wait on the running call for `key`;
  // false when that did not happen within `limit`. Lets tests line callers up
  // without guessing at timing.
  bool AwaitWaiters(std::string_view key, std::size_t count, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      auto it = findLocked(key);
      return it != calls_.end() && (*it)->waiters >= count;
    });
  }

 private:
  struct Call {
    std::string key;
    bool done = false;
    std::size_t waiters = 0;
    std::optional<T> value;
    std::exception_ptr error;
  };

  // The running calls are as many as the callers in flight, a few: a list
  // keeps its room between calls, where a map allocates a node per call.
  typename std::vector<std::shared_ptr<Call>>::iterator findLocked(std::string_view key) {
    return std::find_if(calls_.begin(), calls_.end(), [key](const std::shared_ptr<Call>& c) { return c->key == key; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Call>> calls_;
};

}  // namespace kv::base
