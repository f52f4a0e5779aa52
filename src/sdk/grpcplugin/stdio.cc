/*
 * Carries what the process writes to descriptors 1 and 2 into a gRPC stream. Two pump threads read
 * the pipes and push chunks into one mutex-guarded queue, from which StreamStdio pops them. Pumps
 * never wait for a reader, because a full queue drops old chunks instead. Restore stops the pumps
 * but leaves the queue open; Close is what lets a stream finish, after the remaining chunks are
 * taken.
 */
#include "sdk/grpcplugin/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sdk/grpcplugin/stream_cancel.h"

namespace kv::sdk::grpcplugin {

void StdioQueue::Push(plugin::StdioData::Channel channel, std::string data) {
  if (data.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    bytes_ += data.size();
    chunks_.push_back(Chunk{channel, std::move(data)});
    // The newest chunk stays even if it alone exceeds the limit. With the default of 1048576
    // bytes, 256 chunks of 4096 fit exactly and one more evicts the oldest.
    while (bytes_ > max_bytes_ && chunks_.size() > 1) {
      bytes_ -= chunks_.front().data.size();
      chunks_.pop_front();
    }
  }
  cv_.notify_one();
}

void StdioQueue::PushFront(Chunk chunk) {
  if (chunk.data.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Nothing is evicted here, so the total may pass the limit until the next Push, which drops
    // from this end first.
    bytes_ += chunk.data.size();
    chunks_.push_front(std::move(chunk));
  }
  cv_.notify_one();
}

bool StdioQueue::Pop(Chunk* out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return !chunks_.empty() || closed_; });
  // Checked instead of closed_, so chunks left at Close are still handed out.
  if (chunks_.empty()) return false;
  *out = std::move(chunks_.front());
  chunks_.pop_front();
  bytes_ -= out->data.size();
  return true;
}

void StdioQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StdioQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

void pump(int fd, plugin::StdioData::Channel channel, std::shared_ptr<StdioQueue> queue) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    queue->Push(channel, std::string(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

}  // namespace

Result<std::unique_ptr<StdioRedirect>> StdioRedirect::Start(std::shared_ptr<StdioQueue> queue) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(std::string(std::strerror(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Fail(std::string(std::strerror(e)));
  }
  std::unique_ptr<StdioRedirect> r(new StdioRedirect());
  r->queue_ = std::move(queue);
  // The copies get numbers from 3 up, clear of the standard descriptors, and are closed on exec.
  r->saved_stdout_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  r->saved_stderr_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  // Text buffered before the switch must reach the original output, not the pipes.
  std::fflush(stdout);
  std::fflush(stderr);
  // On failure, r's destructor runs Restore, which puts back a descriptor already switched.
  if (r->saved_stdout_ < 0 || r->saved_stderr_ < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) {
    const int e = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return Fail(std::string(std::strerror(e)));
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With the pipes' own write ends closed above, descriptors 1 and 2 keep the pipes open, which
  // lets Restore end the pumps.
  r->out_pump_ = std::thread(pump, out_pipe[0], plugin::StdioData::STDOUT, r->queue_);
  r->err_pump_ = std::thread(pump, err_pipe[0], plugin::StdioData::STDERR, r->queue_);
  return r;
}

void StdioRedirect::Restore() {
  if (restored_) return;
  restored_ = true;
  // Flushed before the switch, so buffered text still enters the pipes; the joins below wait until
  // the pumps have read it.
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the originals back closes the pipes' last write ends, so the
  // pumps see the end of their input.
  ::dup2(saved_stdout_, 1);
  ::dup2(saved_stderr_, 2);
  ::close(saved_stdout_);
  ::close(saved_stderr_);
  if (out_pump_.joinable()) out_pump_.join();
  if (err_pump_.joinable()) err_pump_.join();
}

StdioRedirect::~StdioRedirect() { Restore(); }

grpc::Status StdioServer::StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty*,
                                      grpc::ServerWriter<plugin::StdioData>* writer) {
  StdioQueue::Chunk chunk;
  while (!context->IsCancelled()) {
    if (!queue_->Pop(&chunk, kStreamCancelCheckInterval)) {
      // Pop also returns false on a timeout, which only leads to another cancellation check.
      if (queue_->closed()) break;
      continue;
    }
    plugin::StdioData msg;
    msg.set_channel(chunk.channel);
    msg.set_data(std::move(chunk.data));
    if (!writer->Write(msg)) {
      // The host left, maybe to open a new stream: that one gets the chunk.
      chunk.data = std::move(*msg.mutable_data());
      queue_->PushFront(std::move(chunk));
      break;
    }
  }
  return grpc::Status::OK;
}

}  // namespace kv::sdk::grpcplugin
