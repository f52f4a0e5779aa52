#pragma once
// Runs small tasks after a delay on one background thread, so that delayed
// disposal of replaced instances never blocks a call.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kv::sdk::instancemgmt {

class DelayedRunner {
 public:
  DelayedRunner();
  ~DelayedRunner();  // pending tasks are dropped
  DelayedRunner(const DelayedRunner&) = delete;
  DelayedRunner& operator=(const DelayedRunner&) = delete;

  void After(std::chrono::steady_clock::duration delay, std::function<void()> task);

  static DelayedRunner& Default();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kv::sdk::instancemgmt
