/*
 * Records gRPC server calls by one of two paths that share the same label layout. By default a
 * factory gives each call an interceptor, which counts at gRPC's hook points. A method registered
 * through CountUnaryInHandler gets no interceptor, since its handler updates the series itself. A
 * factory settles the path at a method's first call and remembers it, so registration has to come
 * before that call or both paths would count it. Either way the label lookups are done once per
 * method and kept in a MethodSeries.
 */
#include "sdk/grpcplugin/server_metrics.h"

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace kv::sdk::grpcplugin {

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

// Values are matched to these names by position, so the order has to agree with what callLabels
// returns.
const std::vector<std::string> kCallLabels = {"grpc_type", "grpc_service", "grpc_method"};

std::string_view typeName(ServerRpcInfo::Type type) {
  switch (type) {
    case ServerRpcInfo::Type::UNARY: return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING: return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING: return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING: return "bidi_stream";
    default: return "unknown";
  }
}

// The unary methods whose handlers count their calls, by full name.
struct HandlerCounted {
  std::mutex mu;
  // Entries are never erased, so a MethodSeries reference handed out stays valid after the lock is
  // released.
  std::map<std::string, std::unique_ptr<MethodSeries>, std::less<>> series;
};

HandlerCounted& handlerCounted() {
  static auto* counted = new HandlerCounted();  // used by handlers until the process ends
  return *counted;
}

bool countedInHandler(std::string_view full_method) {
  HandlerCounted& counted = handlerCounted();
  std::lock_guard lock(counted.mu);
  return counted.series.contains(full_method);
}

// "/package.Service/Method" -> {type, service, method}
std::vector<std::string> callLabels(std::string_view type, std::string_view full) {
  const std::string_view trimmed = full.starts_with('/') ? full.substr(1) : full;
  // The last slash separates the two parts: "/a.B/C" gives service "a.B" and method "C". Without
  // one, as in "C", the service is empty and the whole name becomes the method.
  const size_t slash = trimmed.rfind('/');
  std::string service(slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash));
  std::string method(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  return {std::string(type), std::move(service), std::move(method)};
}

// Lives for one call: construction counts the start and takes the start time, and the hooks count
// the rest. One batch can carry several hook points at once, so Intercept tests each separately
// instead of choosing one.
class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(MethodSeries& series) : series_(series) { series_.started.Inc(); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The hook also fires when a read yields no message, such as at the end of a client's stream;
    // the pointer is null then and nothing is counted.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {
      series_.received.Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) series_.sent.Inc();
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      series_.Handled(methods->GetSendStatus().error_code()).Inc();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
      series_.handling_seconds.Observe(took.count());
    }
    // Hands the batch on; without this call it would stall here.
    methods->Proceed();
  }

 private:
  // Owned by the factory's map, so the factory has to outlive its interceptors.
  MethodSeries& series_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class MetricsInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(const ServerMetrics& metrics) : metrics_(metrics) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    MethodSeries* series = seriesOf(info);
    // gRPC takes ownership of the returned pointer, and null means that this call goes without an
    // interceptor.
    return series ? new MetricsInterceptor(*series) : nullptr;
  }

 private:
  // Null for a method whose handler counts its calls.
  MethodSeries* seriesOf(ServerRpcInfo* info) {
    const std::string_view full = info->method() ? info->method() : "";
    // Held through the creation below, so concurrent first calls to a method end up with one
    // shared series.
    std::lock_guard lock(mu_);
    auto it = series_.find(full);
    if (it != series_.end()) return it->second.get();
    // The null is stored as well, so later calls stop at the find above and don't take the second
    // lock.
    if (countedInHandler(full)) return series_.emplace(std::string(full), nullptr).first->second.get();
    auto series = std::make_unique<MethodSeries>(metrics_, callLabels(typeName(info->type()), full));
    return series_.emplace(std::string(full), std::move(series)).first->second.get();
  }

  // Declared before series_ because the entries there keep a reference to this copy, which
  // therefore has to be destroyed after them.
  ServerMetrics metrics_;  // refers to the registry's families, which live as long as the process
  std::mutex mu_;
  // By full method name; a method always has the same call type. Methods
  // whose handlers count their calls map to null.
  std::map<std::string, std::unique_ptr<MethodSeries>, std::less<>> series_;
};

// The code goes last, matching handledSlowly, which appends the code's value after the method's
// own labels.
std::vector<std::string> withCode(std::vector<std::string> labels) {
  labels.emplace_back("grpc_code");
  return labels;
}

}  // namespace

std::string_view GRPCCodeName(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",      "Canceled",          "Unknown",      "InvalidArgument",  "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented",  "Internal",     "Unavailable",      "DataLoss",         "Unauthenticated"};
  // Names are indexed by the numeric code, 0 to 16. Anything outside, such as -1 or 17, shares the
  // label of code 2.
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) return "Unknown";
  return kNames[code];
}

ServerMetrics::ServerMetrics(metrics::Registry& registry)
    : started(registry.Counters({.name = "grpc_server_started_total",
                                 .help = "Total number of RPCs started on the server."},
                                kCallLabels)),
      handled(registry.Counters(
          {.name = "grpc_server_handled_total",
           .help = "Total number of RPCs completed on the server, regardless of success or failure."},
          withCode(kCallLabels))),
      received(registry.Counters({.name = "grpc_server_msg_received_total",
                                  .help = "Total number of RPC stream messages received on the server."},
                                 kCallLabels)),
      sent(registry.Counters({.name = "grpc_server_msg_sent_total",
                              .help = "Total number of gRPC stream messages sent by the server."},
                             kCallLabels)),
      handling_seconds(registry.Histograms(
          {.name = "grpc_server_handling_seconds",
           .help = "Histogram of response latency (seconds) of gRPC that had been application-level handled by the "
                   "server."},
          kCallLabels)) {}

// The members after labels_ read it while being initialized, so it has to stay declared ahead of
// them; the parameter itself has already been moved from.
MethodSeries::MethodSeries(ServerMetrics& metrics, std::vector<std::string> labels)
    : metrics_(metrics),
      labels_(std::move(labels)),
      started(metrics.started.WithLabelValues(labels_)),
      received(metrics.received.WithLabelValues(labels_)),
      sent(metrics.sent.WithLabelValues(labels_)),
      handling_seconds(metrics.handling_seconds.WithLabelValues(labels_)) {}

// Fills one slot per status code on first use, so a code costs a label lookup once and an atomic
// load afterwards. Two threads may both find the slot empty; that is harmless as long as equal
// labels yield the same counter.
metrics::Counter& MethodSeries::Handled(grpc::StatusCode code) {
  const auto i = static_cast<size_t>(code);
  // The cast turns a negative code into a huge index, so it takes the uncached path along with
  // codes above 16.
  if (i >= handled_.size()) return handledSlowly(code);
  metrics::Counter* c = handled_[i].load(std::memory_order_acquire);
  if (!c) {
    c = &handledSlowly(code);
    handled_[i].store(c, std::memory_order_release);
  }
  return *c;
}

metrics::Counter& MethodSeries::handledSlowly(grpc::StatusCode code) {
  std::vector<std::string> with_code = labels_;
  with_code.emplace_back(GRPCCodeName(code));
  return metrics_.handled.WithLabelValues(with_code);
}

// Repeated calls for one name return the same series. Registering also makes countedInHandler true
// for that name, which is what keeps a factory from counting it too.
MethodSeries& CountUnaryInHandler(std::string_view full_method) {
  HandlerCounted& counted = handlerCounted();
  std::lock_guard lock(counted.mu);
  auto it = counted.series.find(full_method);
  if (it != counted.series.end()) return *it->second;
  static auto* metrics = new ServerMetrics(metrics::Registry::Default());  // the series refer to it for life
  auto series = std::make_unique<MethodSeries>(*metrics, callLabels("unary", full_method));
  return *counted.series.emplace(std::string(full_method), std::move(series)).first->second;
}

// The factory copies this object, so it doesn't depend on the ServerMetrics it was made from
// staying alive.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> ServerMetrics::NewInterceptorFactory() {
  return std::make_unique<MetricsInterceptorFactory>(*this);
}

}  // namespace kv::sdk::grpcplugin
