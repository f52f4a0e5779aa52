/*
 * Runs a gRPC trace service on a loopback port and stores a copy of each export request. Export is
 * called on gRPC's threads while tests read from their own, so one mutex guards the list and a
 * condition variable announces new requests. The span readers work on copies, taken through
 * Requests.
 */
#include "tests/support/fake_collector.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace kv::test {

FakeCollector::FakeCollector() {
  grpc::ServerBuilder b;
  // Port 0 lets the system choose a free one; the number is in port_ once the server has started.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(this);
  server_ = b.BuildAndStart();
}

// A deadline of now cancels calls still running instead of waiting for them.
FakeCollector::~FakeCollector() { server_->Shutdown(std::chrono::system_clock::now()); }

grpc::Status FakeCollector::Export(grpc::ServerContext*, const Request* req,
                                   opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse*) {
  std::lock_guard lock(mu_);
  // Copied because the request belongs to gRPC and does not outlive the call.
  requests_.push_back(*req);
  cv_.notify_all();
  return grpc::Status::OK;
}

std::vector<FakeCollector::Request> FakeCollector::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeCollector::Span> FakeCollector::Spans() {
  std::vector<Span> spans;
  for (const auto& req : Requests()) {
    for (const auto& rs : req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) spans.push_back(s);
      }
    }
  }
  return spans;
}

bool FakeCollector::WaitForSpans(const std::function<bool(const std::vector<Span>&)>& done,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested without the lock, because Spans locks the same mutex and it is not
    // recursive.
    if (done(Spans())) return true;
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      // One last look after the timeout, so spans that arrived since the previous test still
      // count.
      return done(Spans());
    }
  }
}

std::string AttrText(const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& attrs,
                     const std::string& key) {
  for (const auto& kv : attrs) {
    if (kv.key() != key) continue;
    const auto& v = kv.value();
    // Values of other types, such as doubles, match no branch and end up as "<absent>".
    if (v.has_string_value()) return v.string_value();
    if (v.has_int_value()) return std::to_string(v.int_value());
    if (v.has_bool_value()) return v.bool_value() ? "true" : "false";
  }
  return "<absent>";
}

}  // namespace kv::test
