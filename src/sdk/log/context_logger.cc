/*
 * Attributes sit in the context under a type from an unnamed namespace, so other code reaches them
 * through these functions.
 */
#include "sdk/log/context_logger.h"

namespace kv::sdk::log {

namespace {
struct ContextualAttributesValue {
  Pairs pairs;
};
}  // namespace

Context WithContextualAttributes(const Context& ctx, const Pairs& pairs) {
  ContextualAttributesValue v;
  if (const auto* existing = ctx.Value<ContextualAttributesValue>()) v.pairs = existing->pairs;
  // Appends to a copy, so the list in `ctx` is unchanged: "a", 1 there and "b", 2 here give "a",
  // 1, "b", 2.
  v.pairs.insert(v.pairs.end(), pairs.begin(), pairs.end());
  return ctx.With(std::move(v));
}

Pairs ContextualAttributes(const Context& ctx) {
  const auto* v = ctx.Value<ContextualAttributesValue>();
  return v ? v->pairs : Pairs{};
}

Logger FromContext(const Context& ctx, const Logger& base) { return base.With(ContextualAttributes(ctx)); }

}  // namespace kv::sdk::log
