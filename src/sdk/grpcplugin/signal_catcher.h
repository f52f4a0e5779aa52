#pragma once
// Catches process signals and hands each one to a callback on a thread of
// its own: the signal handler only writes the signal number to a pipe, so
// the callback may log, lock and allocate freely.
#include <functional>
#include <thread>
#include <vector>

namespace kv::sdk::grpcplugin {

class SignalCatcher {
 public:
  enum class After { kDefault, kIgnore };

  // Catches `signals` until destroyed; then they get their default effect
  // back, or are ignored (`after` = kIgnore). One catcher per signal at a time.
  SignalCatcher(std::vector<int> signals, std::function<void(int sig)> on_signal, After after = After::kDefault);
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

 private:
  std::vector<int> signals_;
  After after_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
};

}  // namespace kv::sdk::grpcplugin
