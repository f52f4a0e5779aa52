#pragma once
// The call context: cancellation, deadline and per-call values. Values are
// keyed by their C++ type, so each layer keeps its own value types without
// this file knowing them. Copies are cheap and immutable; With... returns an
// extended copy.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/time_math.h"

namespace kv {

namespace context_detail {
// One object per type, whose address is the type's key: a lookup compares
// addresses, where type_info may compare the types' names.
template <typename T>
inline constexpr char kTypeKey = 0;
}  // namespace context_detail

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and holds no values.
  static Context Background() { return Context(); }

  // Several values are added in one allocation; of two values of one type,
  // the later one counts, as with two calls.
  template <typename... Ts>
    requires(sizeof...(Ts) > 0)
  Context With(Ts... values) const {
    Context c = *this;
    c.values_ = std::make_shared<const TypedNode<Ts...>>(std::index_sequence_for<Ts...>{}, values_, std::move(values)...);
    return c;
  }

  // The most recent value of type T, or null.
  template <typename T>
  const T* Value() const {
    const void* const key = keyOf<T>();
    for (const ValueNode* n = values_.get(); n; n = n->parent.get()) {
      for (size_t i = n->entries.size(); i-- > 0;) {
        if (n->entries[i].key == key) return static_cast<const T*>(n->entries[i].value);
      }
    }
    return nullptr;
  }

  // The same value, kept alive by the pointer for as long as it is held,
  // without a copy: for a value to hand on to something that may outlive
  // this context.
  template <typename T>
  std::shared_ptr<const T> SharedValue() const {
    const void* const key = keyOf<T>();
    for (const std::shared_ptr<const ValueNode>* owner = &values_; *owner; owner = &(*owner)->parent) {
      const ValueNode& n = **owner;
      for (size_t i = n.entries.size(); i-- > 0;) {
        if (n.entries[i].key == key) return std::shared_ptr<const T>(*owner, static_cast<const T*>(n.entries[i].value));
      }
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
  // The same with a probe of type Probe made from `args` and kept in the
  // context, and the deadline `deadline` (none when absent): one
  // allocation for what the two calls above make in four. Past the
  // deadline the context reads as timed out even if the probe also fires.
  template <typename Probe, typename... Args>
  Context WithOwnedCancelProbe(std::optional<Clock::time_point> deadline, Args&&... args) const {
    auto node = std::make_shared<ProbeNode<Probe>>(std::forward<Args>(args)...);
    node->parent = cancel_;
    node->deadline = deadline;
    node->probe = [held = &node->held] { return (*held)(); };
    Context c = *this;
    c.cancel_ = std::move(node);
    return c;
  }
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
  // A value is found under its type as added, so as Value<const T> too.
  template <typename T>
  static const void* keyOf() {
    return &context_detail::kTypeKey<std::remove_cv_t<T>>;
  }
  struct Entry {
    const void* key;
    const void* value;  // the value the node holds
  };
  struct ValueNode {
    explicit ValueNode(std::shared_ptr<const ValueNode> p) : parent(std::move(p)) {}
    virtual ~ValueNode() = default;
    std::span<const Entry> entries;  // set by the node that holds them
    std::shared_ptr<const ValueNode> parent;
  };
  // The node and its values in one allocation.
  template <typename... Ts>
  struct TypedNode final : ValueNode {
    template <size_t... I>
    TypedNode(std::index_sequence<I...>, std::shared_ptr<const ValueNode> p, Ts... v)
        : ValueNode(std::move(p)),
          held(std::move(v)...),
          slots{Entry{keyOf<Ts>(), &std::get<I>(held)}...} {
      entries = slots;
    }
    TypedNode(const TypedNode&) = delete;
    TypedNode& operator=(const TypedNode&) = delete;
    const std::tuple<const Ts...> held;
    const std::array<Entry, sizeof...(Ts)> slots;
  };
  struct CancelNode {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    std::function<bool()> probe;
    std::shared_ptr<const CancelNode> parent;
  };
  template <typename Probe>
  struct ProbeNode final : CancelNode {
    template <typename... Args>
    explicit ProbeNode(Args&&... args) : held(std::forward<Args>(args)...) {}
    mutable Probe held;  // asked through `probe`; a probe keeps its own state
  };
  std::shared_ptr<const ValueNode> values_;
  std::shared_ptr<const CancelNode> cancel_;
};

}  // namespace kv
