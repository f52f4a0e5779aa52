// The floor of the host-facing side: a minimal gRPC C++ sync unary server
// of the plugin's QueryData method that answers every call with a reply of
// the plugin's size for the query kind, built once. Nothing else runs in it,
// so its instructions per call are what gRPC itself costs for these
// messages.
//
//   floor_grpc_unary serve  --socket PATH --kind KIND -n N   answers N calls, then ends
//   floor_grpc_unary call   --socket PATH --kind KIND -n N   sends N calls with the plugin's request size
//
// scripts/plugin-instructions runs `serve` under callgrind and `call`
// beside it.
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "bench/metrics_answer.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

// A reply of exactly `bytes` on the wire: one frame, padded.
pluginv2::QueryDataResponse replyOf(size_t bytes) {
  pluginv2::QueryDataResponse r;
  auto& dr = (*r.mutable_responses())["A"];
  std::string* frame = dr.add_frames();
  while (r.ByteSizeLong() < bytes) frame->append(bytes - r.ByteSizeLong(), 'x');
  while (r.ByteSizeLong() > bytes && !frame->empty()) frame->pop_back();
  return r;
}

// A request of exactly `bytes`: one query whose model is padded.
pluginv2::QueryDataRequest requestOf(size_t bytes) {
  pluginv2::QueryDataRequest r;
  r.mutable_plugincontext()->set_orgid(1);
  r.mutable_plugincontext()->set_pluginid("korvane-azure-monitor-datasource");
  auto* q = r.add_queries();
  q->set_refid("A");
  q->set_querytype("Azure Monitor");
  std::string* model = q->mutable_json();
  while (r.ByteSizeLong() < bytes) model->append(bytes - r.ByteSizeLong(), ' ');
  while (r.ByteSizeLong() > bytes && !model->empty()) model->pop_back();
  return r;
}

class Data final : public pluginv2::Data::Service {
 public:
  Data(pluginv2::QueryDataResponse reply, int calls) : reply_(std::move(reply)), left_(calls) {}

  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest*,
                         pluginv2::QueryDataResponse* out) override {
    *out = reply_;
    std::lock_guard lock(mu_);
    if (--left_ <= 0) done_.notify_all();
    return grpc::Status::OK;
  }

  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  const pluginv2::QueryDataResponse reply_;
  std::mutex mu_;
  std::condition_variable done_;
  int left_;
};

int usage() {
  std::fprintf(stderr, "usage: floor_grpc_unary serve|call --socket PATH --kind KIND -n N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::string socket, kind_name = "metrics-small";
  int n = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--socket") socket = argv[i + 1];
    else if (a == "--kind") kind_name = argv[i + 1];
    else if (a == "-n") n = std::atoi(argv[i + 1]);
    else return usage();
  }
  const auto* kind = kv::bench::findMetricsKind(kind_name);
  if (socket.empty() || !kind || n < 0) return usage();
  // As in the plugin: Debian's Abseil checks lock order on every mutex.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const std::string address = "unix:" + socket;

  if (mode == "serve") {
    Data service(replyOf(kind->reply_bytes), n);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    auto server = builder.BuildAndStart();
    if (!server) {
      std::fprintf(stderr, "floor_grpc_unary: cannot serve on %s\n", address.c_str());
      return 1;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    service.Wait();
    server->Shutdown();
    return 0;
  }
  if (mode == "call") {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    auto stub = pluginv2::Data::NewStub(channel);
    const auto request = requestOf(kind->request_bytes);
    for (int i = 0; i < n; ++i) {
      grpc::ClientContext ctx;
      ctx.set_wait_for_ready(true);
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
      pluginv2::QueryDataResponse reply;
      grpc::Status st = stub->QueryData(&ctx, request, &reply);
      if (!st.ok()) {
        std::fprintf(stderr, "floor_grpc_unary: call %d: %s\n", i, st.error_message().c_str());
        return 1;
      }
      if (reply.ByteSizeLong() != kind->reply_bytes) {
        std::fprintf(stderr, "floor_grpc_unary: reply of %zu bytes, want %zu\n", reply.ByteSizeLong(), kind->reply_bytes);
        return 1;
      }
    }
    return 0;
  }
  return usage();
}
