#include "sdk/log/context_logger.h"

#include <memory>

namespace kv::sdk::log {

namespace {
struct ContextualAttributesValue {
  std::shared_ptr<const Pairs> pairs;
};
}  // namespace

Context WithContextualAttributes(const Context& ctx, const Pairs& pairs) {
  auto all = std::make_shared<Pairs>();
  if (const auto* existing = ctx.Value<ContextualAttributesValue>()) {
    all->reserve(existing->pairs->size() + pairs.size());
    all->insert(all->end(), existing->pairs->begin(), existing->pairs->end());
  }
  all->insert(all->end(), pairs.begin(), pairs.end());
  return ctx.With(ContextualAttributesValue{std::move(all)});
}

Context WithContextualAttributes(const Context& ctx, Pairs&& pairs) {
  const auto* existing = ctx.Value<ContextualAttributesValue>();
  if (!existing) return ctx.With(ContextualAttributesValue{std::make_shared<const Pairs>(std::move(pairs))});
  auto all = std::make_shared<Pairs>();
  all->reserve(existing->pairs->size() + pairs.size());
  all->insert(all->end(), existing->pairs->begin(), existing->pairs->end());
  all->insert(all->end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
  return ctx.With(ContextualAttributesValue{std::move(all)});
}

Pairs ContextualAttributes(const Context& ctx) {
  const auto* v = ctx.Value<ContextualAttributesValue>();
  return v ? *v->pairs : Pairs{};
}

Logger FromContext(const Context& ctx, const Logger& base) {
  const auto* v = ctx.Value<ContextualAttributesValue>();
  // The call's pairs are shared with the context, not copied, for a logger
  // without pairs of its own.
  return v ? base.WithShared(v->pairs) : base;
}

}  // namespace kv::sdk::log
