#pragma once
// Log attributes that travel with a call: every line written with the
// call's logger carries them.
#include "base/context.h"
#include "sdk/log/logger.h"

namespace kv::sdk::log {

// Appends `pairs` to the attributes already in the context.
Context WithContextualAttributes(const Context& ctx, const Pairs& pairs);
// The same, taking over `pairs` instead of copying them.
Context WithContextualAttributes(const Context& ctx, Pairs&& pairs);
// The call's attributes (empty when none).
Pairs ContextualAttributes(const Context& ctx);
// `base` with the call's attributes added.
Logger FromContext(const Context& ctx, const Logger& base = Default());

}  // namespace kv::sdk::log
