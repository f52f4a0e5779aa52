#pragma once
// Spans: a named, timed operation with attributes, events and a status.
// A span either records (and is handed to its processor when it ends) or
// only carries its context, which is what an unsampled or disabled trace
// produces: identities still propagate, nothing is kept.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "sdk/tracing/span_context.h"

namespace kv::sdk::tracing {

enum class SpanKind { kUnspecified = 0, kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<bool, int64_t, double, std::string>;

struct Attribute {
  Attribute(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, int v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attribute(std::string k, long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attribute(std::string k, long long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attribute(std::string k, double v) : key(std::move(k)), value(v) {}

  std::string key;
  AttributeValue value;
};
using Attributes = std::vector<Attribute>;

// Sets `attr` in `list`, replacing an attribute with the same key.
void UpsertAttribute(Attributes& list, Attribute attr);
// The value under `key`, or null.
const AttributeValue* FindAttribute(const Attributes& list, std::string_view key);

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct SpanEvent {
  std::string name;
  Time time{};
  Attributes attributes;
};

// What a finished span hands to its processor.
struct SpanData {
  SpanContext context;
  SpanID parent_span_id;  // invalid for a root span
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  Time start{};
  Time end{};
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status_code = StatusCode::kUnset;
  std::string status_message;
  std::string scope;  // name of the tracer that started it
};

class SpanProcessor;

class Span {
 public:
  // A span that carries a context and records nothing.
  explicit Span(SpanContext context);
  // A recording span; `processor` receives it when it ends.
  Span(SpanData data, std::shared_ptr<SpanProcessor> processor);

  const SpanContext& GetSpanContext() const { return context_; }
  bool IsRecording() const { return processor_ != nullptr; }

  void SetAttribute(Attribute attr);
  void SetAttributes(Attributes attrs);
  void AddEvent(std::string name, Attributes attrs = {});
  // Ok is final; Error keeps its description; Unset changes nothing.
  void SetStatus(StatusCode code, std::string description = {});
  // Adds the "exception" event with the error's message.
  void RecordError(const Error& err);
  // Ends the span once; later calls do nothing.
  void End();

 private:
  SpanContext context_;
  std::shared_ptr<SpanProcessor> processor_;
  std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
};

using SpanPtr = std::shared_ptr<Span>;

}  // namespace kv::sdk::tracing
