#include "azuremonitor/featureflags/evaluation_context.h"

#include "sdk/backend/records.h"

namespace kv::azmon::featureflags {

EvaluationContext BuildEvaluationContext(const Context& ctx, const std::map<std::string, std::string>& attributes) {
  EvaluationContext ec;
  std::string ns;
  // Read in place: a copy of the plugin context would carry the datasource
  // settings along on every evaluation.
  if (const auto* pc = ctx.Value<sdk::backend::PluginContext>()) ns = pc->Namespace;
  if (ns.empty()) {
    if (auto it = attributes.find(kNamespaceKey); it != attributes.end()) ns = it->second;
  }
  if (!ns.empty()) {
    ec[kTargetingKey] = ns;
    ec[kNamespaceKey] = ns;
  }
  for (const auto& [name, value] : attributes) ec[name] = value;
  return ec;
}

std::string TargetingKey(const EvaluationContext& ec) {
  auto it = ec.find(kTargetingKey);
  return it == ec.end() ? std::string() : it->second;
}

}  // namespace kv::azmon::featureflags
