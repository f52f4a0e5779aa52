/*
 * One thread takes tasks from a map ordered by due time and runs them one after another, so a slow
 * task holds back those behind it. The mutex guards the map and the stop flag.
 */
#include "sdk/instancemgmt/delayed_runner.h"

#include "base/time_math.h"

namespace kv::sdk::instancemgmt {

// The thread uses the other members at once, which works because thread_ is declared last and so
// is initialised after them.
DelayedRunner::DelayedRunner() : thread_([this] { run(); }) {}

DelayedRunner::~DelayedRunner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DelayedRunner::After(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.emplace(base::AddSaturating(std::chrono::steady_clock::now(), delay), std::move(task));
  }
  cv_.notify_all();
}

DelayedRunner& DelayedRunner::Default() {
  static DelayedRunner runner;
  return runner;
}

void DelayedRunner::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto due = tasks_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // Waking before `due` leads back to the first entry, since After may have added an earlier
      // task.
      cv_.wait_until(lock, due);
      continue;
    }
    auto task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    // Unlocked while the task runs, so that it can call After itself without deadlock.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace kv::sdk::instancemgmt
