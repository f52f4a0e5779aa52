#include "azure/traffic/request_merging.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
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

// Keys up to this long are built without an allocation.
constexpr size_t kStackKey = 1024;

class RequestMergingMW : public http::Middleware {
 public:
  RequestMergingMW(std::string uid, std::string service)
      : merged_(MergedRequestsCounter().WithLabelValues({uid, service})) {}

  std::string Name() const override { return kRequestMergingMiddlewareName; }

  Result<http::Response> RoundTrip(const Context& ctx, http::Request& req, const http::Next& next) override {
    if (!mergeable(req.method)) return next(ctx, req);
    // The key is only read while the merge is looked up or started: a key
    // of usual length is built on the stack, a longer one handed over.
    const std::string method = base::ToUpper(req.method.empty() ? "GET" : req.method);
    const size_t size = method.size() + req.url.size() + req.host.size() + req.body.size() + 3;
    char small[kStackKey];
    std::string large;
    char* const start = size <= sizeof small ? small : (large.resize(size), large.data());
    char* out = start;
    for (const std::string_view part : {std::string_view(method), std::string_view(req.url),
                                        std::string_view(req.host), std::string_view(req.body)}) {
      if (out != start) *out++ = '\0';
      out = std::copy(part.begin(), part.end(), out);
    }
    auto run = [&] {
      Shared s{next(ctx, req), false};
      s.sender_cancelled = ctx.Done();
      return s;
    };
    auto join = [this] { merged_.Inc(); };
    auto outcome = start == small ? flights_.Do(std::string_view(small, size), run, join)
                                  : flights_.Do(std::move(large), run, join);
    // A request ended by its sender's cancellation or deadline, not by Azure:
    // a caller that waited for it sends its own.
    if (outcome.shared && outcome.value.sender_cancelled) return next(ctx, req);
    return std::move(outcome.value.result);
  }

 private:
  // What waiters receive: the result, and whether the sender's context had ended.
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
