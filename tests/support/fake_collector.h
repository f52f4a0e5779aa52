#pragma once
// A trace collector on loopback that keeps the OTLP export requests it
// receives, for tests of trace export.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace kv::test {

class FakeCollector : public opentelemetry::proto::collector::trace::v1::TraceService::Service {
 public:
  using Request = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
  using Span = opentelemetry::proto::trace::v1::Span;

  FakeCollector();
  ~FakeCollector() override;

  grpc::Status Export(grpc::ServerContext*, const Request* req,
                      opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse*) override;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests();
  // Every span received so far.
  std::vector<Span> Spans();
  // Waits until the spans received satisfy `done`.
  bool WaitForSpans(const std::function<bool(const std::vector<Span>&)>& done, std::chrono::milliseconds timeout);

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
};

// The text form of the attribute `key` (strings, integers, booleans), or "<absent>".
std::string AttrText(const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& attrs,
                     const std::string& key);

}  // namespace kv::test
