#pragma once
// A span exporter that keeps what it is given, for tests of tracing.
#include <mutex>
#include <vector>

#include "sdk/tracing/tracer.h"

namespace kv::test {

class MemorySpanExporter : public sdk::tracing::SpanExporter {
 public:
  Status Export(const std::vector<sdk::tracing::SpanData>& spans) override {
    std::lock_guard lock(mu);
    batches.push_back(spans.size());
    for (const auto& s : spans) this->spans.push_back(s);
    return {};
  }
  std::vector<sdk::tracing::SpanData> Spans() {
    std::lock_guard lock(mu);
    return spans;
  }
  std::mutex mu;
  std::vector<sdk::tracing::SpanData> spans;
  std::vector<size_t> batches;  // size of each export
};

}  // namespace kv::test
