#pragma once
// The connection broker: the host announces extra connections (a service ID
// with a network address) on a stream; the plugin keeps them for Dial and
// answers the host's knocks for the service IDs it listens on.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "plugin/grpc_broker.grpc.pb.h"

namespace kv::sdk::grpcplugin {

class BrokerServer final : public plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(grpc::ServerContext* context,
                           grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;

  // Marks `service_id` as served by the plugin, so a knock for it is acknowledged.
  void Listen(uint32_t service_id);
  // The connection the host announced for `service_id`, waiting up to `wait`.
  std::optional<plugin::ConnInfo> Dial(uint32_t service_id, std::chrono::milliseconds wait);
  // Ends every stream and refuses new ones.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, plugin::ConnInfo> announced_;
  std::set<uint32_t> listening_;
  bool closed_ = false;
};

}  // namespace kv::sdk::grpcplugin
