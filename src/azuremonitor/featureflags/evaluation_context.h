#pragma once
// The attributes sent with a flag evaluation. The flag service decides per
// tenant, so the call's namespace becomes the targeting key unless the host
// configures attributes of its own.
#include <map>
#include <string>

#include "base/context.h"

namespace kv::azmon::featureflags {

inline constexpr char kTargetingKey[] = "targetingKey";
inline constexpr char kNamespaceKey[] = "namespace";

// Attribute name -> value; the targeting key travels as "targetingKey".
using EvaluationContext = std::map<std::string, std::string>;

// Builds the context of one evaluation from the call's plugin context and
// the configured attributes (which win over the derived values).
EvaluationContext BuildEvaluationContext(const Context& ctx, const std::map<std::string, std::string>& attributes);

// The targeting key of the context, empty when it has none.
std::string TargetingKey(const EvaluationContext& ec);

}  // namespace kv::azmon::featureflags
