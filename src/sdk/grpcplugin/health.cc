/*
 * Answers health checks from one shared status table, guarded by a mutex. Writers change the table
 * under the lock, raise its version and then wake the watchers; a watcher compares versions to
 * learn whether it has to look again. Shutdown is final: it turns every entry to NOT_SERVING, and
 * later writes are ignored.
 */
#include "sdk/grpcplugin/health.h"

#include "sdk/grpcplugin/stream_cancel.h"

namespace kv::sdk::grpcplugin {

namespace {

using grpc::health::v1::HealthCheckResponse;

HealthCheckResponse::ServingStatus statusOf(bool serving) {
  return serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
}

class StatusInterface final : public grpc::HealthCheckServiceInterface {
 public:
  explicit StatusInterface(std::shared_ptr<HealthServer::Statuses> statuses) : statuses_(std::move(statuses)) {}
  void SetServingStatus(const std::string& service_name, bool serving) override {
    statuses_->Set(service_name, serving);
  }
  void SetServingStatus(bool serving) override { statuses_->SetAll(serving); }
  void Shutdown() override { statuses_->Shutdown(); }

 private:
  std::shared_ptr<HealthServer::Statuses> statuses_;
};

}  // namespace

void HealthServer::Statuses::Set(const std::string& service, bool serving) {
  {
    std::lock_guard lock(mu);
    if (shut_down) return;
    // Adds the service if it is new, so a watcher that was told SERVICE_UNKNOWN gets its real
    // status on the next pass.
    by_service[service] = statusOf(serving);
    ++version;
  }
  changed.notify_all();
}

void HealthServer::Statuses::SetAll(bool serving) {
  {
    std::lock_guard lock(mu);
    if (shut_down) return;
    // Reaches only names already in the table; a service set later starts with its own value.
    for (auto& [name, status] : by_service) status = statusOf(serving);
    ++version;
  }
  changed.notify_all();
}

void HealthServer::Statuses::Shutdown() {
  {
    std::lock_guard lock(mu);
    if (shut_down) return;
    for (auto& [name, status] : by_service) status = HealthCheckResponse::NOT_SERVING;
    shut_down = true;
    ++version;
  }
  changed.notify_all();
}

HealthServer::HealthServer() : statuses_(std::make_shared<Statuses>()) {
  // Seeded here so that the server as a whole has an answer before any status is set.
  statuses_->by_service[""] = HealthCheckResponse::SERVING;
}

std::unique_ptr<grpc::HealthCheckServiceInterface> HealthServer::NewStatusInterface() {
  return std::make_unique<StatusInterface>(statuses_);
}

void HealthServer::Shutdown() { statuses_->Shutdown(); }

grpc::Status HealthServer::Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* request,
                                 grpc::health::v1::HealthCheckResponse* response) {
  std::lock_guard lock(statuses_->mu);
  auto it = statuses_->by_service.find(request->service());
  // An unknown name is an error here, whereas Watch reports SERVICE_UNKNOWN and keeps the stream
  // open.
  if (it == statuses_->by_service.end()) return {grpc::StatusCode::NOT_FOUND, "service name unknown"};
  response->set_status(it->second);
  return grpc::Status::OK;
}

// Sends the status at once and then each change, until the client goes or
// the server shuts down (after sending NOT_SERVING).
grpc::Status HealthServer::Watch(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                                 grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) {
  Statuses& s = *statuses_;
  std::unique_lock lock(s.mu);
  bool sent_any = false;
  ServingStatus sent = HealthCheckResponse::UNKNOWN;
  for (;;) {
    auto it = s.by_service.find(request->service());
    const ServingStatus now = it == s.by_service.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
    const bool done = s.shut_down;
    // Status, shutdown flag and version are read under one lock hold, so they belong together. If
    // seen is 3 and a Set during the write makes it 4, the wait below is skipped and the new
    // status is looked up at once.
    const uint64_t seen = s.version;
    if (!sent_any || now != sent) {
      // The write may block on a slow client, so it runs unlocked and holds up neither Check nor
      // the writers.
      lock.unlock();
      HealthCheckResponse msg;
      msg.set_status(now);
      if (!writer->Write(msg)) return grpc::Status::OK;
      sent_any = true;
      sent = now;
      lock.lock();
    }
    // Uses the flag read along with the status just sent; a shutdown during the write therefore
    // takes one more pass, which delivers NOT_SERVING first.
    if (done) return grpc::Status::OK;
    while (s.version == seen) {
      // A notified or spurious wake-up only rechecks the version. Cancellation does not signal
      // this condition variable, so each time-out polls for it, with the lock released meanwhile.
      if (s.changed.wait_for(lock, kStreamCancelCheckInterval) == std::cv_status::no_timeout) continue;
      lock.unlock();
      if (context->IsCancelled()) return grpc::Status::CANCELLED;
      lock.lock();
    }
  }
}

}  // namespace kv::sdk::grpcplugin
