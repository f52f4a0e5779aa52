#pragma once
// The time-limited cache: an instance not used for an hour is dropped; a
// sweep every two hours removes expired entries.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sdk/instancemgmt/delayed_runner.h"
#include "sdk/instancemgmt/instance_manager.h"
#include "sdk/instancemgmt/locker.h"
#include "sdk/log/logger.h"

namespace kv::sdk::instancemgmt {

struct TTLOptions {
  std::chrono::steady_clock::duration ttl = std::chrono::hours(1);
  std::chrono::steady_clock::duration cleanup_interval = std::chrono::hours(2);
  std::chrono::steady_clock::duration dispose_delay = std::chrono::seconds(5);
  std::function<std::chrono::steady_clock::time_point()> now;  // steady clock when empty
  log::Logger logger = log::Default();
};

class TTLManager : public InstanceManager {
 public:
  explicit TTLManager(InstanceProviderPtr provider, TTLOptions opts = {},
                      DelayedRunner& runner = DelayedRunner::Default());
  ~TTLManager() override;

  Result<InstancePtr> Get(const Context& ctx, const backend::PluginContext& pctx) override;
  // Removes every expired entry (the periodic sweep calls this).
  void DeleteExpired();

 private:
  struct Entry {
    CachedInstance cached;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::steady_clock::time_point now() const;
  std::optional<CachedInstance> lookup(const std::string& key);  // live entries only
  void store(const std::string& key, CachedInstance cached);      // restarts the hour
  void remove(const std::string& key);
  void evicted(const std::string& key, const CachedInstance& cached);
  void sweepLoop();

  InstanceProviderPtr provider_;
  TTLOptions opts_;
  DelayedRunner& runner_;
  Locker locker_;
  std::mutex cache_mu_;
  std::map<std::string, Entry> cache_;

  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stop_ = false;
  std::thread sweeper_;
};

}  // namespace kv::sdk::instancemgmt
