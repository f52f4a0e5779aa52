/*
 * Counts and times the RPCs of a gRPC server through an interceptor. ServerMetrics looks up the
 * metric families in a registry and hands references to them to a factory, which makes one
 * interceptor per call. The interceptor fixes the call's labels and counts the start when
 * constructed, counts messages as they pass, and records outcome and duration when the status is
 * about to be sent.
 */
#include "sdk/grpcplugin/server_metrics.h"

#include <chrono>

namespace kv::sdk::grpcplugin {

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

// The order matters: the interceptor fills labels_ by position, as type, service, method. Change
// both together.
const std::vector<std::string> kCallLabels = {"grpc_type", "grpc_service", "grpc_method"};

// The values are label text, so changing one starts a new time series; a type without a case of
// its own becomes "unknown".
std::string_view typeName(ServerRpcInfo::Type type) {
  switch (type) {
    case ServerRpcInfo::Type::UNARY: return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING: return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING: return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING: return "bidi_stream";
    default: return "unknown";
  }
}

// Lives as long as one call. Its labels are worked out once and reused at each hook point.
class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  MetricsInterceptor(ServerMetrics* metrics, ServerRpcInfo* info) : metrics_(metrics) {
    const std::string_view full = info->method() ? info->method() : "";
    // "/package.Service/Method"
    const std::string_view trimmed = full.starts_with('/') ? full.substr(1) : full;
    // The last slash separates the two names: "/a.B/C" is trimmed to "a.B/C" and gives service
    // "a.B" and method "C". Without a slash the service is empty and the whole text is the method;
    // a null method name leaves both empty.
    const size_t slash = trimmed.rfind('/');
    const std::string service(slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash));
    const std::string method(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    labels_ = {std::string(typeName(info->type())), service, method};
    metrics_->started.WithLabelValues(labels_).Inc();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // This hook point is also reached when a read yields nothing, as at the end of a client's
    // stream. The message is null then and must not be counted.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {
      metrics_->received.WithLabelValues(labels_).Inc();
    }
    // Counted before the write, so a message whose sending then fails is included.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      metrics_->sent.WithLabelValues(labels_).Inc();
    }
    // The one place where a call counts as handled. A call that ends without reaching this point
    // shows up in started but not in handled or the histogram.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::Status status = methods->GetSendStatus();
      // The code goes last, matching withCode(), and into a copy because the histogram below takes
      // the three labels without it.
      std::vector<std::string> with_code = labels_;
      with_code.emplace_back(GRPCCodeName(status.error_code()));
      metrics_->handled.WithLabelValues(with_code).Inc();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
      metrics_->handling_seconds.WithLabelValues(labels_).Observe(took.count());
    }
    // Hands the batch on to the next interceptor or to gRPC; without it the call would stall.
    methods->Proceed();
  }

 private:
  ServerMetrics* metrics_;
  std::vector<std::string> labels_;
  // Set at construction, so the measured time runs from the creation of the interceptor. The
  // steady clock keeps it unaffected by changes to the system time.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class MetricsInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(const ServerMetrics& metrics) : metrics_(metrics) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    // gRPC takes ownership of the interceptor and deletes it with the call.
    return new MetricsInterceptor(&metrics_, info);
  }

 private:
  ServerMetrics metrics_;  // refers to the registry's families, which live as long as the process
};

// Takes its argument by value, so kCallLabels itself keeps three names.
std::vector<std::string> withCode(std::vector<std::string> labels) {
  labels.emplace_back("grpc_code");
  return labels;
}

}  // namespace

// The table is indexed by the numeric code, so its order must follow gRPC's numbering: 5 gives
// "NotFound", 16 "Unauthenticated". Values outside 0 to 16 give "Unknown", the same text as code
// 2.
std::string_view GRPCCodeName(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",      "Canceled",          "Unknown",      "InvalidArgument",  "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented",  "Internal",     "Unavailable",      "DataLoss",         "Unauthenticated"};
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

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> ServerMetrics::NewInterceptorFactory() {
  // The factory holds a copy of the references, so it may outlive this object but not the
  // registry's families.
  return std::make_unique<MetricsInterceptorFactory>(*this);
}

}  // namespace kv::sdk::grpcplugin
