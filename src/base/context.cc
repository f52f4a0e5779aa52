/*
 * Builds child contexts by putting a new CancelNode in front of the parent's chain, and answers
 * Err() and Deadline() by walking that chain from the newest node to the root. Nodes point only to
 * their parents, so cancelling a child leaves the parent alone, while a cancelled parent shows in
 * its children at their next check.
 */
#include "base/context.h"

namespace kv {

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto node = std::make_shared<CancelNode>();
  node->parent = cancel_;
  Context c = *this;
  c.cancel_ = node;
  // The callback shares ownership of the node, so it can run after the contexts are gone, and more
  // than once.
  return {c, [node] { node->cancelled.store(true, std::memory_order_release); }};
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto node = std::make_shared<CancelNode>();
  node->parent = cancel_;
  node->deadline = deadline;
  Context c = *this;
  c.cancel_ = node;
  return c;
}

Context Context::WithCancelProbe(std::function<bool()> probe) const {
  auto node = std::make_shared<CancelNode>();
  node->parent = cancel_;
  node->probe = std::move(probe);
  Context c = *this;
  c.cancel_ = node;
  return c;
}

Error Context::Err() const {
  const auto now = Clock::now();
  for (const CancelNode* n = cancel_.get(); n; n = n->parent.get()) {
    if (n->cancelled.load(std::memory_order_acquire)) return ErrCanceled();
    // The deadline before the probe: a node with both (WithOwnedCancelProbe)
    // answers as a deadline below a probe would.
    if (n->deadline && now >= *n->deadline) return ErrDeadlineExceeded();
    if (n->probe && n->probe()) return ErrCanceled();
  }
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const CancelNode* n = cancel_.get(); n; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

}  // namespace kv
