#pragma once
// Merges concurrent calls with the same key: the first caller runs the work,
// callers arriving while it runs wait and receive the same result (or the
// same exception). Once the work has finished, the next call runs it again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kv::base {

template <typename T>
class SingleFlight {
 public:
  struct Outcome {
    T value;
    bool shared = false;  // true for the callers that joined another's run
  };

  // `on_join`, when set, runs as a caller joins another's run, before it
  // waits.
  Outcome Do(const std::string& key, const std::function<T()>& fn, const std::function<void()>& on_join = nullptr) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->waiters;
      if (on_join) on_join();
      cv_.notify_all();
      cv_.wait(lock, [&] { return call->done; });
      if (call->error) std::rethrow_exception(call->error);
      return {*call->value, true};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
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
    calls_.erase(key);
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
      auto it = calls_.find(key);
      return it != calls_.end() && it->second->waiters >= count;
    });
  }

 private:
  struct Call {
    bool done = false;
    std::size_t waiters = 0;
    std::optional<T> value;
    std::exception_ptr error;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Call>, std::less<>> calls_;
};

}  // namespace kv::base
