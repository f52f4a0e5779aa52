/*
 * Collects a span's attributes, events and status under one mutex until End moves them to the
 * processor. A span built without a processor drops changes before locking, which works because
 * processor_ is set only at construction. The first End sets ended_, and later changes are
 * discarded because data_ has been moved away.
 */
#include "sdk/tracing/span.h"

#include "sdk/tracing/processor.h"

namespace kv::sdk::tracing {

void UpsertAttribute(Attributes& list, Attribute attr) {
  for (Attribute& a : list) {
    if (a.key == attr.key) {
      a.value = std::move(attr.value);
      return;
    }
  }
  list.push_back(std::move(attr));
}

const AttributeValue* FindAttribute(const Attributes& list, std::string_view key) {
  for (const Attribute& a : list) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

namespace {
Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
}  // namespace

Span::Span(SpanContext context) : context_(std::move(context)) {}

// context_ is copied before data is moved; this relies on context_ being declared ahead of data_.
Span::Span(SpanData data, std::shared_ptr<SpanProcessor> processor)
    : context_(data.context), processor_(std::move(processor)), data_(std::move(data)) {}

void Span::SetAttribute(Attribute attr) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  UpsertAttribute(data_.attributes, std::move(attr));
}

void Span::SetAttributes(Attributes attrs) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  for (Attribute& a : attrs) UpsertAttribute(data_.attributes, std::move(a));
}

void Span::AddEvent(std::string name, Attributes attrs) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  data_.events.push_back(SpanEvent{std::move(name), Now(), std::move(attrs)});
}

void Span::SetStatus(StatusCode code, std::string description) {
  if (!IsRecording() || code == StatusCode::kUnset) return;
  std::lock_guard lock(mu_);
  // Only Ok is final: an Error can still be replaced by Ok or by a later Error.
  if (ended_ || data_.status_code == StatusCode::kOk) return;
  data_.status_code = code;
  data_.status_message = code == StatusCode::kError ? std::move(description) : std::string();
}

void Span::RecordError(const Error& err) {
  if (!err) return;
  AddEvent("exception", {Attribute("exception.message", err.Message())});
}

void Span::End() {
  if (!IsRecording()) return;
  SpanData finished;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    data_.end = Now();
    finished = std::move(data_);
  }
  // Runs after mu_ is released, so a slow processor does not block other callers of this span.
  processor_->OnEnd(std::move(finished));
}

}  // namespace kv::sdk::tracing
