#pragma once
// The process's standard output and error, redirected into pipes whose data
// is offered to the host through the GRPCStdio stream.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "plugin/grpc_stdio.grpc.pb.h"

namespace kv::sdk::grpcplugin {

// Chunks read from the pipes, waiting for the host to take them. Bounded:
// when nobody reads, the oldest chunks give way so the plugin never blocks
// on its own output.
class StdioQueue {
 public:
  struct Chunk {
    plugin::StdioData::Channel channel = plugin::StdioData::INVALID;
    std::string data;
  };
  explicit StdioQueue(size_t max_bytes = 1 << 20) : max_bytes_(max_bytes) {}

  void Push(plugin::StdioData::Channel channel, std::string data);
  // Puts back a chunk that was taken but could not be sent, ahead of the
  // rest, for the next reader.
  void PushFront(Chunk chunk);
  // Waits up to `wait` for a chunk. False when none came or the queue is closed and empty.
  bool Pop(Chunk* out, std::chrono::milliseconds wait);
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> chunks_;
  size_t bytes_ = 0;
  size_t max_bytes_;
  bool closed_ = false;
};

// Points the process's file descriptors 1 and 2 at pipes and pumps what
// arrives into a queue; Restore() puts the original descriptors back and
// stops the pumps.
class StdioRedirect {
 public:
  static Result<std::unique_ptr<StdioRedirect>> Start(std::shared_ptr<StdioQueue> queue);
  ~StdioRedirect();
  void Restore();
  // A duplicate of the standard output the process had before.
  int original_stdout() const { return saved_stdout_; }

 private:
  StdioRedirect() = default;
  std::shared_ptr<StdioQueue> queue_;
  int saved_stdout_ = -1;
  int saved_stderr_ = -1;
  std::thread out_pump_;
  std::thread err_pump_;
  bool restored_ = false;
};

// The GRPCStdio service: streams queued chunks until the call ends or the
// queue is closed; empty chunks are never sent.
class StdioServer final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioServer(std::shared_ptr<StdioQueue> queue) : queue_(std::move(queue)) {}
  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  std::shared_ptr<StdioQueue> queue_;
};

}  // namespace kv::sdk::grpcplugin
