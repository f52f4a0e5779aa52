#pragma once
// The gRPC health service, served synchronously like every other service of
// the plugin. gRPC's built-in one answers through its callback API, which
// on this platform keeps a second set of polling threads: every call from
// the host then wakes a thread of that set first, which hands the call on
// to the server's own threads. Statuses are set through gRPC's health
// interface (Server::GetHealthCheckService), which the server owns.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/health_check_service_interface.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace kv::sdk::grpcplugin {

class HealthServer final : public grpc::health::v1::Health::Service {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthServer();

  // The status interface to hand to the server builder; it shares this
  // server's statuses and may outlive it.
  std::unique_ptr<grpc::HealthCheckServiceInterface> NewStatusInterface();

  // Marks every service NOT_SERVING for good and lets every watcher end, so
  // that the server's stop does not wait for them.
  void Shutdown();

  grpc::Status Check(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  grpc::Status Watch(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

  struct Statuses {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, ServingStatus> by_service;  // "" is the server as a whole
    bool shut_down = false;
    uint64_t version = 0;  // counts changes, so a watcher sees that it missed none

    void Set(const std::string& service, bool serving);
    void SetAll(bool serving);
    void Shutdown();
  };

 private:
  std::shared_ptr<Statuses> statuses_;
};

}  // namespace kv::sdk::grpcplugin
