#pragma once
// Sends finished spans to an OTLP collector over gRPC
// (opentelemetry.proto.collector.trace.v1.TraceService/Export).
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "sdk/tracing/processor.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace kv::sdk::tracing {

struct OTLPExporterOptions {
  // "host:port"; an "http://" prefix is ignored, "https://" asks for TLS.
  std::string endpoint;
  Attributes resource;
  std::chrono::milliseconds timeout{10000};
};

class OTLPExporter : public SpanExporter {
 public:
  explicit OTLPExporter(OTLPExporterOptions opts);
  ~OTLPExporter() override;

  Status Export(const std::vector<SpanData>& spans) override;
  void Shutdown() override;

 private:
  OTLPExporterOptions opts_;
  std::shared_ptr<grpc::Channel> channel_;
  std::mutex mu_;
  bool shutdown_ = false;
  std::set<grpc::ClientContext*> in_flight_;
};

}  // namespace kv::sdk::tracing
