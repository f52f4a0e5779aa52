/*
 * Counts finished operations by endpoint, request status and error source. The call runs first,
 * because its status is known only afterwards; the matching series is then taken from a small list
 * shared by all calls, or from the counter family on a miss, and incremented.
 */
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/backend/call_info.h"
#include "sdk/backend/error_source.h"
#include "sdk/backend/middleware_base.h"
#include "sdk/backend/middlewares.h"

namespace kv::sdk::backend {

namespace {

class MetricsMiddleware : public AroundHandler {
 public:
  MetricsMiddleware(HandlerPtr next, metrics::CounterVec& counter) : AroundHandler(std::move(next)), counter_(counter) {}

 protected:
  void around(const Context& ctx, const PluginContext&, const Call& call) override {
    const CallOutcome o = call(ctx);
    series(EndpointFromContext(ctx), RequestStatusText(o.status), ErrorSourceFromContext(ctx)).Inc();
  }

 private:
  // The few series the calls count in are kept once found: finding one
  // builds its label values first. Series live as long as their family.
  struct Known {
    std::string endpoint;
    std::string_view status;  // a RequestStatusText
    std::string source;
    metrics::Counter* counter;
  };
  // Once 32 series are kept, further label sets are still counted but go through WithLabelValues
  // each time.
  static constexpr size_t kMaxKnown = 32;

  metrics::Counter& series(const std::string& endpoint, std::string_view status, const std::string& source) {
    {
      std::lock_guard lock(mu_);
      for (const Known& k : known_) {
        if (k.status == status && k.endpoint == endpoint && k.source == source) return *k.counter;
      }
    }
    // Runs without mu_ held, so two threads may miss together and both add an entry; the scan then
    // uses the first match.
    metrics::Counter& c = counter_.WithLabelValues({endpoint, std::string(status), source});
    std::lock_guard lock(mu_);
    if (known_.size() < kMaxKnown) known_.push_back(Known{endpoint, status, source, &c});
    return c;
  }

  metrics::CounterVec& counter_;
  std::mutex mu_;
  std::vector<Known> known_;
};

}  // namespace

HandlerMiddleware NewMetricsMiddleware(metrics::Registry& registry) {
  // The factory and its middlewares hold only a reference, so the counter family must outlive
  // them.
  metrics::CounterVec& counter = RequestCounter(registry);
  return [&counter](HandlerPtr next) { return std::make_shared<MetricsMiddleware>(std::move(next), counter); };
}

}  // namespace kv::sdk::backend
