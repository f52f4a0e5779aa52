#pragma once
// The call context: cancellation, deadline and per-call values. Values are
// keyed by their C++ type, so each layer keeps its own value types without
// this file knowing them. Copies are cheap and immutable; With... returns an
// extended copy.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/error.h"
#include "base/time_math.h"

namespace kv {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and holds no values.
  static Context Background() { return Context(); }

  template <typename T>
  Context With(T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const TypedNode<T>>(values_, std::move(value));
    return c;
  }

  // The most recent value of type T, or null.
  template <typename T>
  const T* Value() const {
    for (const ValueNode* n = values_.get(); n; n = n->parent.get()) {
      if (n->key == std::type_index(typeid(T))) return static_cast<const T*>(n->value);
    }
    return nullptr;
  }

  // A child context that is cancelled when `cancel` is called or the parent is.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child context whose deadline is the earlier of `deadline` and the parent's.
  Context WithDeadline(Clock::time_point deadline) const;
  // A timeout too large for the clock means no limit, never a wrapped deadline.
  Context WithTimeout(Clock::duration d) const { return WithDeadline(base::AddSaturating(Clock::now(), d)); }
  // A child context that also counts as cancelled whenever `probe` says so
  // (for example a gRPC server context's IsCancelled).
  Context WithCancelProbe(std::function<bool()> probe) const;
  // A context with the same values that is never cancelled and has no
  // deadline: for work that must finish even when the call that started it
  // ends (its result is shared with later calls).
  Context WithoutCancel() const {
    Context c = *this;
    c.cancel_.reset();
    return c;
  }

  // The absent error while live; ErrCanceled() or ErrDeadlineExceeded() after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

 private:
  struct ValueNode {
    ValueNode(std::type_index k, const void* v, std::shared_ptr<const ValueNode> p)
        : key(k), value(v), parent(std::move(p)) {}
    virtual ~ValueNode() = default;
    std::type_index key;
    const void* value;  // the value the node holds
    std::shared_ptr<const ValueNode> parent;
  };
  // The node and its value in one allocation.
  template <typename T>
  struct TypedNode final : ValueNode {
    TypedNode(std::shared_ptr<const ValueNode> p, T v)
        : ValueNode(std::type_index(typeid(T)), nullptr, std::move(p)), held(std::move(v)) {
      value = &held;
    }
    TypedNode(const TypedNode&) = delete;
    TypedNode& operator=(const TypedNode&) = delete;
    const T held;
  };
  struct CancelNode {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    std::function<bool()> probe;
    std::shared_ptr<const CancelNode> parent;
  };
  std::shared_ptr<const ValueNode> values_;
  std::shared_ptr<const CancelNode> cancel_;
};

}  // namespace kv
