/*
 * Exchanges connection details by service id between a stream and waiting callers. StartStream
 * stores each announcement, Dial waits for one and takes it, and Listen marks the ids whose knocks
 * are acknowledged without an error. One mutex guards all this state, and Close ends current and
 * later waits for good.
 */
#include "sdk/grpcplugin/broker.h"

namespace kv::sdk::grpcplugin {

grpc::Status BrokerServer::StartStream(grpc::ServerContext*,
                                       grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker closed");
  }
  plugin::ConnInfo info;
  while (stream->Read(&info)) {
    // Knock requests are answered on the stream and not stored as announcements.
    if (info.has_knock() && info.knock().knock() && !info.knock().ack()) {
      plugin::ConnInfo reply;
      reply.set_service_id(info.service_id());
      reply.mutable_knock()->set_knock(true);
      reply.mutable_knock()->set_ack(true);
      {
        std::lock_guard lock(mu_);
        if (!listening_.contains(info.service_id())) {
          reply.mutable_knock()->set_error("no listener for service " + std::to_string(info.service_id()));
        }
      }
      if (!stream->Write(reply)) break;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      announced_[info.service_id()] = info;
    }
    // Wakes every waiter, because callers waiting for different ids share one condition variable.
    cv_.notify_all();
  }
  return grpc::Status::OK;
}

void BrokerServer::Listen(uint32_t service_id) {
  std::lock_guard lock(mu_);
  listening_.insert(service_id);
}

std::optional<plugin::ConnInfo> BrokerServer::Dial(uint32_t service_id, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || announced_.contains(service_id); });
  auto it = announced_.find(service_id);
  if (closed_ || it == announced_.end()) return std::nullopt;
  plugin::ConnInfo info = std::move(it->second);
  // Removing the entry means an announcement serves one Dial; the next call for that id needs a
  // fresh one.
  announced_.erase(it);
  return info;
}

void BrokerServer::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    announced_.clear();
  }
  cv_.notify_all();
}

}  // namespace kv::sdk::grpcplugin
