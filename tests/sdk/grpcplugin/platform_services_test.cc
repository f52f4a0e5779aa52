// The health service and the controller, served by a real PluginServer on a
// Unix socket and called through gRPC's generated stubs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/security/credentials.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "sdk/grpcplugin/plugin_server.h"
#include "tests/support/temp_dir.h"

namespace kv::sdk::grpcplugin {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using test::TempDir;

class PlatformServices : public ::testing::Test {
 protected:
  void SetUp() override {
    PluginServerOptions opts;
    opts.socket_path = dir_ / "plugin.sock";
    opts.address = "unix:" + opts.socket_path;
    auto s = PluginServer::Start(std::move(opts));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    channel_ = grpc::CreateChannel("unix:" + dir_ / "plugin.sock", grpc::InsecureChannelCredentials());
  }

  static std::unique_ptr<grpc::ClientContext> callContext() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  grpc::Status check(const std::string& service, HealthCheckResponse* out) {
    HealthCheckRequest req;
    req.set_service(service);
    auto ctx = callContext();
    return Health::NewStub(channel_)->Check(ctx.get(), req, out);
  }

  // Opens a watch of `service` under `ctx` and checks the status it starts with.
  std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> watch(const std::string& service, grpc::ClientContext* ctx,
                                                                  HealthCheckResponse::ServingStatus first) {
    HealthCheckRequest req;
    req.set_service(service);
    auto reader = Health::NewStub(channel_)->Watch(ctx, req);
    HealthCheckResponse msg;
    EXPECT_TRUE(reader->Read(&msg)) << service;
    EXPECT_EQ(msg.status(), first) << service;
    return reader;
  }

  TempDir dir_;
  std::unique_ptr<PluginServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(PlatformServices, CheckAnswersKnownServicesAndRefusesOthers) {
  struct Case {
    std::string service;
    grpc::StatusCode code;
    HealthCheckResponse::ServingStatus status;
  };
  for (const Case& c : std::vector<Case>{{"", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
                                         {"plugin", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
                                         {"nope", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN}}) {
    HealthCheckResponse resp;
    const grpc::Status st = check(c.service, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.service << ": " << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(resp.status(), c.status) << c.service;
    }
  }
  // Statuses set through gRPC's own interface reach the service.
  server_->health()->SetServingStatus("plugin", false);
  HealthCheckResponse resp;
  ASSERT_TRUE(check("plugin", &resp).ok());
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
}

TEST_F(PlatformServices, WatchSendsEachChangeAndEndsWhenTheServerStops) {
  auto ctx = callContext();
  auto reader = watch("later", ctx.get(), HealthCheckResponse::SERVICE_UNKNOWN);
  HealthCheckResponse msg;

  // A change of another service sends nothing; this one's changes do.
  server_->health()->SetServingStatus("other", true);
  server_->health()->SetServingStatus("later", true);
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.status(), HealthCheckResponse::SERVING);
  server_->health()->SetServingStatus("later", false);
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.status(), HealthCheckResponse::NOT_SERVING);
  server_->health()->SetServingStatus("later", true);
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.status(), HealthCheckResponse::SERVING);

  // Stopping does not wait for the watcher to go, and ends its watch. The
  // stop cuts open calls at once, so the NOT_SERVING sent on the way out
  // may or may not arrive first; nothing else may.
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "Stop waited for the watcher";
  int after_stop = 0;
  while (reader->Read(&msg)) {
    EXPECT_EQ(msg.status(), HealthCheckResponse::NOT_SERVING);
    ++after_stop;
  }
  EXPECT_LE(after_stop, 1);
  reader->Finish();
}

TEST_F(PlatformServices, WatcherThatLeavesHoldsNothingUp) {
  auto ctx = callContext();
  auto reader = watch("plugin", ctx.get(), HealthCheckResponse::SERVING);
  ctx->TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The server still answers and stops at once.
  HealthCheckResponse resp;
  EXPECT_TRUE(check("plugin", &resp).ok());
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Output taken by a stream whose host has left goes to the next stream.
TEST(StdioStream, ChunkTakenForAHostThatLeftGoesToTheNextStream) {
  TempDir dir;
  auto queue = std::make_shared<StdioQueue>();
  PluginServerOptions opts;
  opts.socket_path = dir / "plugin.sock";
  opts.address = "unix:" + opts.socket_path;
  opts.stdio = queue;
  auto server = PluginServer::Start(std::move(opts));
  ASSERT_TRUE(server) << server.error().Message();
  auto stub = plugin::GRPCStdio::NewStub(
      grpc::CreateChannel("unix:" + dir / "plugin.sock", grpc::InsecureChannelCredentials()));
  const google::protobuf::Empty req;
  plugin::StdioData msg;

  grpc::ClientContext first;
  auto leaving = stub->StreamStdio(&first, req);
  queue->Push(plugin::StdioData::STDOUT, "seen");
  ASSERT_TRUE(leaving->Read(&msg));  // its server side now waits for the next chunk
  EXPECT_EQ(msg.data(), "seen");
  first.TryCancel();
  leaving->Finish();
  // Long enough for the server to learn of the cancel, well short of the
  // stream's own check: the old stream is the one that takes the chunk.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue->Push(plugin::StdioData::STDERR, "kept");

  grpc::ClientContext second;
  second.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto next = stub->StreamStdio(&second, req);
  ASSERT_TRUE(next->Read(&msg)) << "the chunk was lost";
  EXPECT_EQ(msg.data(), "kept");
  EXPECT_EQ(msg.channel(), plugin::StdioData::STDERR);
  (*server)->Stop();
  next->Finish();  // cut or ended: stopping does not drain
}

// The serving loop's way: wait for the request, then stop at once.
TEST_F(PlatformServices, ShutdownIsAnsweredAndStopsTheServer) {
  auto stopper = std::async(std::launch::async, [this] {
    server_->WaitForShutdownRequest();
    server_->Stop();
  });
  EXPECT_EQ(stopper.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "stopped before any Shutdown call";
  plugin::Empty req, resp;
  auto ctx = callContext();
  const grpc::Status st = plugin::GRPCController::NewStub(channel_)->Shutdown(ctx.get(), req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  ASSERT_EQ(stopper.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The owner may stop the server the moment it is told: by then the host
// must already hold its answer. Here the owner waits for the answer to
// arrive before it returns; told too early, it would wait in vain.
TEST(Controller, OwnerIsToldOnlyOnceTheAnswerIsOut) {
  TempDir dir;
  std::promise<void> answered;
  std::shared_future<void> answer_arrived = answered.get_future().share();
  std::atomic<int> told{0};
  std::atomic<bool> answer_was_out{false};
  ControllerServer controller([&] {
    answer_was_out = answer_arrived.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    ++told;
  });
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + dir / "c.sock", grpc::InsecureServerCredentials());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(controller.NewInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  builder.RegisterService(&controller);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = plugin::GRPCController::NewStub(
      grpc::CreateChannel("unix:" + dir / "c.sock", grpc::InsecureChannelCredentials()));

  plugin::Empty req, resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const grpc::Status st = stub->Shutdown(&ctx, req, &resp);
  answered.set_value();
  EXPECT_TRUE(st.ok()) << st.error_message();
  for (int i = 0; i < 500 && told == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(answer_was_out) << "the owner was told before the answer had left";
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  EXPECT_EQ(told, 1) << "told more than once";
}

}  // namespace
}  // namespace kv::sdk::grpcplugin
