#include "sdk/log/context_logger.h"

#include <memory>

namespace kv::sdk::log {

namespace {
// The call's pairs, held in the context's own node.
struct ContextualAttributesValue {
  Pairs pairs;
};
}  // namespace

Context WithContextualAttributes(const Context& ctx, const Pairs& pairs) {
  return WithContextualAttributes(ctx, Pairs(pairs));
}

Context WithContextualAttributes(const Context& ctx, Pairs&& pairs) {
  const auto* existing = ctx.Value<ContextualAttributesValue>();
  if (!existing) return ctx.With(ContextualAttributesValue{std::move(pairs)});
  Pairs all;
  all.reserve(existing->pairs.size() + pairs.size());
  all.insert(all.end(), existing->pairs.begin(), existing->pairs.end());
  all.insert(all.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
  return ctx.With(ContextualAttributesValue{std::move(all)});
}

Pairs ContextualAttributes(const Context& ctx) {
  const auto* v = ctx.Value<ContextualAttributesValue>();
  return v ? v->pairs : Pairs{};
}

Logger FromContext(const Context& ctx, const Logger& base) {
  // The call's pairs are shared with the context, not copied, for a logger
  // without pairs of its own.
  const auto v = ctx.SharedValue<ContextualAttributesValue>();
  return v ? base.WithShared(std::shared_ptr<const Pairs>(v, &v->pairs)) : base;
}

}  // namespace kv::sdk::log
