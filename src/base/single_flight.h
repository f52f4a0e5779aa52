#pragma once
// Merges concurrent calls with the same key: the first caller runs the work,
// callers arriving while it runs wait and receive the same result (or the
// same exception). Once the work has finished, the next call runs it again.
#include <algorithm>
#include <chrono>
#include <concepts>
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
  // the key is read only during this call (the run keeps a copy inside its
  // own record): a merged request costs no function wrapper, and a key of
  // usual length no allocation of its own.
  template <typename Fn, typename OnJoin = std::nullptr_t>
  Outcome Do(std::string_view key, Fn&& fn, OnJoin&& on_join = nullptr) {
    return run(key, nullptr, std::forward<Fn>(fn), std::forward<OnJoin>(on_join));
  }
  // The same with a key the run may take over when it is too long to copy
  // into its record.
  template <typename Key, typename Fn, typename OnJoin = std::nullptr_t>
    requires std::same_as<Key, std::string>
  Outcome Do(Key&& key, Fn&& fn, OnJoin&& on_join = nullptr) {
    return run(key, &key, std::forward<Fn>(fn), std::forward<OnJoin>(on_join));
  }

 private:
  template <typename Fn, typename OnJoin>
  Outcome run(std::string_view key, std::string* owned, Fn&& fn, OnJoin&& on_join) {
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
    auto call = std::make_shared<Call>(key, owned);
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

 public:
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
  // Keys up to this long (a request line with a short body) sit in the
  // record of the run.
  static constexpr std::size_t kInlineKey = 1024;

  struct Call {
    // `owned`, when given, holds `k` and may be taken over.
    Call(std::string_view k, std::string* owned) {
      if (k.size() <= sizeof(inline_key)) {
        std::copy(k.begin(), k.end(), inline_key);
        key = std::string_view(inline_key, k.size());
      } else {
        if (owned) {
          long_key = std::move(*owned);
        } else {
          long_key.assign(k);
        }
        key = long_key;
      }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    char inline_key[kInlineKey];
    std::string long_key;
    std::string_view key;  // into inline_key or long_key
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
