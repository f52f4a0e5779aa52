#include "azure/traffic/request_merging.h"

#include <memory>
#include <utility>

#include "base/format.h"
#include "base/single_flight.h"

namespace kv::azure::traffic {

namespace {

namespace http = sdk::httpclient;

bool mergeable(std::string_view method) {
  return method.empty() || base::EqualFold(method, "GET") || base::EqualFold(method, "HEAD") ||
         base::EqualFold(method, "POST");
}

class RequestMergingMW : public http::Middleware {
 public:
  RequestMergingMW(std::string uid, std::string service)
      : merged_(MergedRequestsCounter().WithLabelValues({uid, service})) {}

  std::string Name() const override { return kRequestMergingMiddlewareName; }

  Result<http::Response> RoundTrip(const Context& ctx, http::Request& req, const http::Next& next) override {
    if (!mergeable(req.method)) return next(ctx, req);
    std::string key;
    key.reserve(req.method.size() + req.url.size() + req.host.size() + req.body.size() + 6);
    key = base::ToUpper(req.method.empty() ? "GET" : req.method);
    key.append(1, '\0').append(req.url).append(1, '\0').append(req.host).append(1, '\0').append(req.body);
    auto outcome = flights_.Do(
        std::move(key),
        [&] {
          Shared s{next(ctx, req), false};
          s.sender_cancelled = ctx.Done();
          return s;
        },
        [this] { merged_.Inc(); });
    // A request ended by its sender's cancellation or deadline, not by Azure:
    // a caller that waited for it sends its own.
    if (outcome.shared && outcome.value.sender_cancelled) return next(ctx, req);
    return std::move(outcome.value.result);
  }

 private:
  struct Shared {
    Result<http::Response> result;
    bool sender_cancelled = false;
  };
  base::SingleFlight<Shared> flights_;
  sdk::metrics::Counter& merged_;
};

}  // namespace

sdk::metrics::CounterVec& MergedRequestsCounter(sdk::metrics::Registry& r) {
  return r.Counters({.namespace_ = "korvane",
                     .name = "azure_monitor_plugin_merged_requests_total",
                     .help = "Calls answered by an identical request already on its way to Azure"},
                    {"datasource_uid", "service"});
}

http::MiddlewarePtr RequestMergingMiddleware(std::string datasource_uid, std::string service) {
  return std::make_shared<RequestMergingMW>(std::move(datasource_uid), std::move(service));
}

}  // namespace kv::azure::traffic
