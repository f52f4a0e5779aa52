#include <chrono>
#include <mutex>

#include "base/format.h"
#include "sdk/backend/call_info.h"
#include "sdk/httpclient/middlewares.h"

namespace kv::sdk::httpclient {

namespace {

// Values are matched to labels by position, so a change of order here needs the same change in
// RoundTrip.
const std::vector<std::string> kExchangeLabels = {"datasource_type", "code", "method", "secure_socks_ds_proxy_enabled",
                                                  "endpoint"};
// Shared by both size metrics and the in-flight gauge, which have no status code or method to
// report.
const std::vector<std::string> kSizeLabels = {"datasource_type", "secure_socks_ds_proxy_enabled", "endpoint"};

metrics::Opts opts(std::string name, std::string help) {
  metrics::Opts o;
  o.namespace_ = "plugins";
  o.name = std::move(name);
  o.help = std::move(help);
  return o;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class DataSourceMetricsMW : public Middleware {
 public:
  DataSourceMetricsMW(std::string type, bool secure_socks)
      : type_(std::move(type)), socks_(secure_socks ? "true" : "false"), m_(DefaultDataSourceMetrics()) {}
  std::string Name() const override { return kDataSourceMetricsMiddlewareName; }

  Result<Response> RoundTrip(const Context& ctx, Request& req, const Next& next) override {
    const std::string endpoint = backend::EndpointFromContext(ctx);
    const EndpointSeries series = endpointSeries(endpoint);
    series.in_flight->Inc();
    const auto started = std::chrono::steady_clock::now();
    auto resp = next(ctx, req);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    series.in_flight->Dec();
    if (!resp) return resp;
    const ExchangeSeries exchange =
        exchangeSeries(endpoint, resp->status, base::ToLower(req.method.empty() ? "GET" : req.method));
    exchange.requests->Inc();
    exchange.duration->Observe(seconds);
    if (resp->status != 101) {
      // The body is read in full by now: what was read is its size.
      const double size = static_cast<double>(resp->body.size());
      series.response_size->Observe(size);
      series.response_size_gauge->Set(size);
    }
    return resp;
  }

 private:
  // The series of one plugin endpoint, and of one endpoint, status and
  // method. The registry never removes a series, so they are looked up
  // there once and kept.
  struct EndpointSeries {
    metrics::Gauge* in_flight;
    metrics::Histogram* response_size;
    metrics::Gauge* response_size_gauge;
  };
  struct ExchangeSeries {
    metrics::Counter* requests;
    metrics::Histogram* duration;
  };
  struct ExchangeKey {
    std::string endpoint;
    int status;
    std::string method;
  };
  // A client sees few endpoints, statuses and methods; past this many the
  // kept ones start over.
  static constexpr size_t kMaxKept = 64;

  EndpointSeries endpointSeries(const std::string& endpoint) {
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, s] : endpoints_) {
        if (key == endpoint) return s;
      }
    }
    const std::vector<std::string> labels = {type_, socks_, endpoint};
    const EndpointSeries made{&m_.in_flight.WithLabelValues(labels), &m_.response_size.WithLabelValues(labels),
                              &m_.response_size_gauge.WithLabelValues(labels)};
    std::lock_guard lock(mu_);
    if (endpoints_.size() >= kMaxKept) endpoints_.clear();
    endpoints_.emplace_back(endpoint, made);
    return made;
  }

  ExchangeSeries exchangeSeries(const std::string& endpoint, int status, const std::string& method) {
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, s] : exchanges_) {
        if (key.status == status && key.endpoint == endpoint && key.method == method) return s;
      }
    }
    const std::vector<std::string> labels = {type_, std::to_string(status), method, socks_, endpoint};
    const ExchangeSeries made{&m_.requests.WithLabelValues(labels), &m_.duration.WithLabelValues(labels)};
    std::lock_guard lock(mu_);
    if (exchanges_.size() >= kMaxKept) exchanges_.clear();
    exchanges_.emplace_back(ExchangeKey{endpoint, status, method}, made);
    return made;
  }

  std::string type_;
  std::string socks_;
  const DataSourceMetrics& m_;
  std::mutex mu_;
  std::vector<std::pair<std::string, EndpointSeries>> endpoints_;
  std::vector<std::pair<ExchangeKey, ExchangeSeries>> exchanges_;
};

}  // namespace

const DataSourceMetrics& DefaultDataSourceMetrics() {
  // A local static is initialised once even when several threads arrive together, so the names are
  // registered a single time.
  static const DataSourceMetrics m = [] {
    auto& r = metrics::Registry::Default();
    // 27 bounds starting at 128 bytes, each double the one before; the last is 128 * 2^26 bytes,
    // which is 8 GiB.
    std::vector<double> size_buckets = metrics::ExponentialBuckets(128, 2, 27);
    // The initialisers fill the struct's references in declaration order. Two are histograms and
    // two are gauges, so swapping a pair would still compile and mix up the metrics.
    return DataSourceMetrics{
        r.Counters(opts("datasource_request_total", "A counter for outgoing requests for an external data source"),
                   kExchangeLabels),
        r.Histograms(opts("datasource_request_duration_seconds",
                          "histogram of durations of outgoing external data source requests sent from Korvane"),
                     kExchangeLabels, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100}),
        r.Histograms(opts("datasource_response_size_bytes",
                          "histogram of external data source response sizes returned to Korvane"),
                     kSizeLabels, size_buckets),
        r.Gauges(opts("datasource_response_size", "gauge of data source response sizes returned to Korvane in bytes"),
                 kSizeLabels),
        r.Gauges(opts("datasource_request_in_flight",
                      "A gauge of outgoing external data source requests currently being sent by Korvane"),
                 kSizeLabels),
    };
  }();
  return m;
}

Result<std::string> SanitizeLabelName(std::string_view name) {
  if (name.empty()) return Fail("label name cannot be empty");
  std::string out;
  for (char c : name) {
    // A digit counts only once something has been kept: "9my-db 2" loses the 9 and the dash and
    // becomes "mydb_2".
    if (isLetter(c) || c == '_' || (isDigit(c) && !out.empty())) {
      out += c;
    } else if (c == ' ') {
      out += '_';
    }
  }
  // Reached by input such as "123" or "--", of which nothing is kept.
  if (out.empty()) return Fail("label name only contains invalid chars: " + base::Quote(name));
  return out;
}

MiddlewarePtr DataSourceMetricsMiddleware(const std::map<std::string, std::string>& labels, bool secure_socks,
                                          const log::Logger& logger) {
  auto it = labels.find("datasource_type");
  if (it != labels.end()) {
    auto type = SanitizeLabelName(it->second);
    if (type) return std::make_shared<DataSourceMetricsMW>(std::move(*type), secure_socks);
    // An unusable type costs the metrics, not the client: it is logged and the pass-through below
    // is used. A missing label takes the same path without a log entry.
    logger.Error("failed to sanitize datasource type", {"error", type.error()});
  }
  return MiddlewareFunc(kDataSourceMetricsMiddlewareName,
                        [](const Context& ctx, Request& req, const Next& next) { return next(ctx, req); });
}

}  // namespace kv::sdk::httpclient
