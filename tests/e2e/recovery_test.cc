// The serving layer's gRPC server in this process, with handlers that fail:
// a throwing handler is answered with code 2 and the server keeps serving.
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/query_data.h"
#include "sdk/backend/resource_server.h"
#include "sdk/grpcplugin/plugin_server.h"
#include "sdk/grpcplugin/serve_opts.h"

namespace {

namespace gp = kv::sdk::grpcplugin;
namespace be = kv::sdk::backend;

// Throws on the first call, fails with an error on the second, then succeeds.
class FlakyHealth final : public be::CheckHealthHandler {
 public:
  // The outcome depends only on how many calls came before: a throw, an error that carries gRPC
  // code 5, an error without a code, then success from the fourth call on. The table in the first
  // test relies on this order.
  kv::Result<be::CheckHealthResult> CheckHealth(const kv::Context&, const be::CheckHealthRequest& req) override {
    switch (calls_++) {
      case 0: throw std::runtime_error("handler exploded");
      case 1: return kv::Fail(kv::Error::WithFacts("no such datasource", kv::ErrorFacts{.grpc_code = 5}));
      case 2: return kv::Fail("plain failure");
      default:
        // The check itself succeeds here and reports an unhealthy status, so the RPC must end with
        // OK while the response says ERROR. The org id in the message shows that the plugin
        // context reached the handler.
        return be::CheckHealthResult{be::HealthStatus::kError, "org " + std::to_string(req.PluginContext.OrgID), "{}"};
    }
  }

 private:
  // Atomic because the server calls handlers on its own threads.
  std::atomic<int> calls_{0};
};

// Runs server and client in one process, joined by a Unix socket in a temporary directory of the
// test's own.
class InProcessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a
    // constant.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvsrv-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    socket_ = dir_ + "/plugin.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds the plugin set, starts the server on the test's socket and points channel_ at it. The
  // caller owns the server and must keep it alive while it makes calls; a null result means that
  // the start failed.
  std::unique_ptr<gp::PluginServer> start(gp::ServeOpts opts) {
    auto set = gp::NewPluginSet(opts);
    EXPECT_TRUE(set) << set.error().Message();
    gp::PluginServerOptions server_opts;
    server_opts.address = "unix:" + socket_;
    server_opts.plugins = *set;
    server_opts.socket_path = socket_;
    auto server = gp::PluginServer::Start(std::move(server_opts));
    EXPECT_TRUE(server) << server.error().Message();
    // Creating a channel does not connect yet; the connection is made when the first call needs
    // it.
    channel_ = grpc::CreateChannel("unix:" + socket_, grpc::InsecureChannelCredentials());
    return server ? std::move(*server) : nullptr;
  }

  std::string dir_, socket_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(InProcessServer, ThrowingHandlerAnswersCodeTwoAndServingGoesOn) {
  gp::ServeOpts opts;
  opts.CheckHealthHandler = std::make_shared<FlakyHealth>();
  auto server = start(opts);
  ASSERT_TRUE(server);
  auto stub = pluginv2::Diagnostics::NewStub(channel_);

  // One row for each call, in the order of FlakyHealth's steps. The text of the exception reaches
  // the client behind "panic triggered: ", while returned errors keep their message unchanged.
  const struct {
    grpc::StatusCode code;
    const char* message;
  } want[] = {{grpc::StatusCode::UNKNOWN, "panic triggered: handler exploded"},
              {grpc::StatusCode::NOT_FOUND, "no such datasource"},
              {grpc::StatusCode::UNKNOWN, "plain failure"},
              {grpc::StatusCode::OK, ""}};
  for (const auto& w : want) {
    // A client context serves a single call, so each round creates a new one.
    grpc::ClientContext ctx;
    pluginv2::CheckHealthRequest req;
    req.mutable_plugincontext()->set_orgid(3);
    pluginv2::CheckHealthResponse resp;
    const grpc::Status st = stub->CheckHealth(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), w.code) << w.message;
    EXPECT_EQ(st.error_message(), w.message);
    if (st.ok()) {
      EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
      EXPECT_EQ(resp.message(), "org 3");
    }
  }

  // The failures are counted by code in the server metrics.
  grpc::ClientContext ctx;
  pluginv2::CollectMetricsResponse metrics;
  // No metrics handler is registered, so this text comes from the serving layer itself. It is read
  // after the four health calls so that their codes are already counted.
  ASSERT_TRUE(stub->CollectMetrics(&ctx, pluginv2::CollectMetricsRequest(), &metrics).ok());
  const std::string& text = metrics.metrics().prometheus();
  // The code label carries the name of the status, as in "NotFound", not its number.
  for (const char* code : {"Unknown", "NotFound", "OK"}) {
    EXPECT_NE(text.find(std::string("grpc_code=\"") + code + "\""), std::string::npos) << code << "\n" << text;
  }
  EXPECT_NE(text.find("grpc_server_started_total{"), std::string::npos);
  EXPECT_NE(text.find("grpc_server_msg_received_total{"), std::string::npos);
  EXPECT_NE(text.find("grpc_server_msg_sent_total{"), std::string::npos);
}

TEST_F(InProcessServer, ResourceAdapterWithoutHandlerAnswers501) {
  gp::ServeOpts opts;
  // Registers the resource service directly, with a null handler inside the adapter. The service
  // then exists and must answer for itself, instead of the call failing as unimplemented.
  opts.Services["resource"] = {pluginv2::Resource::service_full_name(), std::make_shared<be::ResourceServer>(nullptr)};
  auto server = start(opts);
  ASSERT_TRUE(server);
  auto stub = pluginv2::Resource::NewStub(channel_);
  grpc::ClientContext ctx;
  // The answer is a stream: Read returns false at its end, and only then does Finish give the
  // final status. The 501 is the code inside the single message, so the RPC itself still ends with
  // OK.
  auto reader = stub->CallResource(&ctx, pluginv2::CallResourceRequest());
  std::vector<int> codes;
  pluginv2::CallResourceResponse resp;
  while (reader->Read(&resp)) codes.push_back(resp.code());
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(codes, std::vector<int>{501});
}

TEST_F(InProcessServer, SetEntriesMustBeServicesAndQueriesPublishData) {
  gp::ServeOpts opts;
  opts.QueryDataHandler = nullptr;
  // An entry with a name but no service object. NewPluginSet accepts it, and the error appears
  // only when the server starts.
  opts.Services["broken"] = {"x.Broken", nullptr};
  auto set = gp::NewPluginSet(opts);
  ASSERT_TRUE(set);
  gp::PluginServerOptions server_opts;
  server_opts.address = "unix:" + socket_;
  server_opts.plugins = *set;
  auto server = gp::PluginServer::Start(std::move(server_opts));
  ASSERT_FALSE(server);
  // The message names the entry by its key in the set, "broken", not by the service name
  // "x.Broken".
  EXPECT_EQ(server.error().Message(), R"("broken" is not a GRPC-compatible plugin)");
  // Error kinds are compared by address, so this must be the same kRegistrationFailure object and
  // not an equal copy.
  EXPECT_EQ(server.error().Kind(), &gp::kRegistrationFailure);

  // Its answers do not matter; the handler only has to be present for the set to gain a "data"
  // entry.
  class NoQueries final : public be::QueryDataHandler {
   public:
    kv::Result<be::QueryDataResponse> QueryData(const kv::Context&, const be::QueryDataRequest&) override {
      return be::QueryDataResponse{};
    }
  };
  gp::ServeOpts with_queries;
  with_queries.QueryDataHandler = std::make_shared<NoQueries>();
  auto with_data = gp::NewPluginSet(with_queries);
  ASSERT_TRUE(with_data);
  EXPECT_EQ(with_data->at("data").full_name, "pluginv2.Data");
  EXPECT_EQ(with_data->size(), 2u);  // diagnostics and data
}

TEST_F(InProcessServer, ThrowingQueryHandlerIsRecovered) {
  gp::ServeOpts opts;
  // The handler holds a reference to this counter, so it is declared before the server and
  // outlives it.
  int calls = 0;
  opts.QueryDataHandler = std::make_shared<be::QueryDataHandlerFunc>(
      [&calls](const kv::Context&, const be::QueryDataRequest& req) -> kv::Result<be::QueryDataResponse> {
        if (calls++ == 0) throw std::runtime_error("query handler exploded");
        be::QueryDataResponse resp;
        // Sets a status other than the usual 200, so that the check below proves the handler's own
        // value reaches the client.
        for (const auto& q : req.Queries) resp.Responses[q.RefID].Status = 204;
        return resp;
      });
  auto server = start(opts);
  ASSERT_TRUE(server);
  auto stub = pluginv2::Data::NewStub(channel_);
  pluginv2::QueryDataRequest req;
  req.add_queries()->set_refid("A");
  // The same request is sent twice on one stub. The first call meets the exception and the second
  // must succeed, which shows that the server survived it.
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    const grpc::Status st = stub->QueryData(&ctx, req, &resp);
    if (i == 0) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(st.error_message(), "panic triggered: query handler exploded");
    } else {
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.responses().at("A").status(), 204);
    }
  }
}

TEST_F(InProcessServer, ShutdownStopsAtOnceAndRemovesTheSocket) {
  // No handlers are set: the controller service used below does not depend on them.
  auto server = start(gp::ServeOpts{});
  ASSERT_TRUE(server);
  ASSERT_TRUE(std::filesystem::exists(socket_));
  // Stands in for the plugin's main thread: it blocks until the Shutdown call arrives and then
  // stops the server. Meanwhile the test thread makes that call, which must still be answered with
  // OK.
  std::thread waiter([&] {
    server->WaitForShutdownRequest();
    server->Stop();
  });
  auto controller = plugin::GRPCController::NewStub(channel_);
  grpc::ClientContext ctx;
  plugin::Empty resp;
  const grpc::Status st = controller->Shutdown(&ctx, plugin::Empty(), &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // Waits for Stop to return, since the socket file is only expected to be gone after that.
  waiter.join();
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

}  // namespace
