// A unary method whose handler counts its own server metrics, beside the same
// method counted by the metrics interceptor: both must leave the same series.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "grpc/health/v1/health.pb.h"
#include "sdk/grpcplugin/server_metrics.h"
#include "sdk/grpcplugin/server_tracing.h"

namespace kv::sdk::grpcplugin {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Both paths start with the same 21 characters, "/kvtest.MetricsProbe/". countedFor cuts that many
// off to get the method label and spells out the service label itself, so a renamed service has to
// be changed there as well.
constexpr char kViaInterceptor[] = "/kvtest.MetricsProbe/ViaInterceptor";
constexpr char kInHandler[] = "/kvtest.MetricsProbe/InHandler";

// Answers by the request's service name: "" is served, "missing" is not found.
class Probe final : public grpc::Service {
 public:
  Probe() {
    // AddMethod takes ownership of the method object, which in turn owns its handler, so neither
    // "new" is matched by a delete here.
    AddMethod(new grpc::internal::RpcServiceMethod(
        kViaInterceptor, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<Probe, HealthCheckRequest, HealthCheckResponse>(&Probe::answer, this)));
    // Runs the same answer function, but this handler does the counting itself and so has to be
    // told the method's path.
    AddMethod(new grpc::internal::RpcServiceMethod(
        kInHandler, grpc::internal::RpcMethod::NORMAL_RPC,
        new CountedUnaryHandler<Probe, HealthCheckRequest, HealthCheckResponse>(kInHandler, &Probe::answer, this)));
  }

 private:
  grpc::Status answer(grpc::ServerContext*, const HealthCheckRequest* req, HealthCheckResponse* resp) {
    if (req->service() == "missing") return {grpc::StatusCode::NOT_FOUND, "no such service"};
    resp->set_status(HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

// Lets the client send bytes as they stand instead of a serialized message, so that a request that
// does not parse can be sent too.
grpc::ByteBuffer bytesOf(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

std::string requestBytes(const std::string& service) {
  HealthCheckRequest req;
  req.set_service(service);
  return req.SerializeAsString();
}

// The counts are compared as absolute values, so nothing else using this registry may have called
// these two methods before.
TEST(ServerMetrics, HandlerCountsAsTheInterceptorDoes) {
  ServerMetrics families(metrics::Registry::Default());
  Probe probe;
  grpc::ServerBuilder builder;
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(NewServerTracingInterceptorFactory());
  interceptors.push_back(families.NewInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  builder.RegisterService(&probe);
  // No listening port is added; the calls arrive through the in-process channel taken from the
  // server.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  std::shared_ptr<grpc::Channel> channel = server->InProcessChannel(grpc::ChannelArguments());

  struct Case {
    const char* name;
    std::string request;
    grpc::StatusCode code;
  };
  // In the last request 0x0a announces field 1 as length-delimited and 0x05 promises 5 bytes, but
  // only 2 follow, so parsing fails. The literal is split because "\x05ab" would be read as one
  // long hex escape.
  const std::vector<Case> cases = {
      {"served", requestBytes(""), grpc::StatusCode::OK},
      {"served again", requestBytes(""), grpc::StatusCode::OK},
      {"refused by the handler", requestBytes("missing"), grpc::StatusCode::NOT_FOUND},
      {"not the message", "\x0a\x05" "ab", grpc::StatusCode::INTERNAL},
  };
  for (const char* method : {kViaInterceptor, kInHandler}) {
    for (const Case& c : cases) {
      grpc::ClientContext ctx;
      grpc::ByteBuffer reply;
      const grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
          channel.get(), grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::NORMAL_RPC), &ctx,
          bytesOf(c.request), &reply);
      EXPECT_EQ(st.error_code(), c.code) << method << ": " << c.name << ": " << st.error_message();
    }
  }
  // Shutdown waits for calls still being processed, so counts made after the client already had
  // its status are in before they are read.
  server->Shutdown();

  struct Counted {
    double started, received, sent, ok, not_found, internal;
    uint64_t timed;
  };
  auto countedFor = [&](const char* method) {
    const std::vector<std::string> labels = {"unary", "kvtest.MetricsProbe", std::string(method).substr(21)};
    // The code is the last label, after type, service and method, and is spelled "NotFound" rather
    // than NOT_FOUND.
    auto handled = [&](const char* code) {
      std::vector<std::string> with_code = labels;
      with_code.emplace_back(code);
      return families.handled.WithLabelValues(with_code).Value();
    };
    return Counted{families.started.WithLabelValues(labels).Value(),
                   families.received.WithLabelValues(labels).Value(),
                   families.sent.WithLabelValues(labels).Value(),
                   handled("OK"),
                   handled("NotFound"),
                   handled("Internal"),
                   families.handling_seconds.WithLabelValues(labels).Snap().count};
  };
  const Counted via = countedFor(kViaInterceptor);
  const Counted in = countedFor(kInHandler);
  // Every call started and was handled once; the undecodable one was not
  // received, and only the served ones sent a reply.
  EXPECT_EQ(via.started, 4);
  EXPECT_EQ(via.received, 3);
  EXPECT_EQ(via.sent, 2);
  EXPECT_EQ(via.ok, 2);
  EXPECT_EQ(via.not_found, 1);
  EXPECT_EQ(via.internal, 1);
  // The handled counts add up to the same number, 2 + 1 + 1 = 4, so refused and undecodable calls
  // are timed as well.
  EXPECT_EQ(via.timed, 4u);
  // Counted in the handler, and not a second time by the interceptor.
  EXPECT_EQ(in.started, via.started);
  // If the interceptor counted this method too, the handler's side would show 8 started and 6
  // received against 4 and 3.
  EXPECT_EQ(in.received, via.received);
  EXPECT_EQ(in.sent, via.sent);
  EXPECT_EQ(in.ok, via.ok);
  EXPECT_EQ(in.not_found, via.not_found);
  EXPECT_EQ(in.internal, via.internal);
  EXPECT_EQ(in.timed, via.timed);
}

}  // namespace
}  // namespace kv::sdk::grpcplugin
