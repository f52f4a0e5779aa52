/*
 * Expands the placeholders of a query's alias into a series name. One pass over the alias copies
 * the text between matches unchanged and passes each match to a lookup that tries the built-in
 * keys first and the labels second. Keys, label names and resource IDs are compared in lower case.
 */
#include "azuremonitor/metrics/legend.h"

#include <re2/re2.h>

#include "base/format.h"

namespace kv::azmon::metrics {

namespace {

const RE2& legendPattern() {
  // Compiled once, on first use. The lazy ".+?" stops at the nearest "}}", so "{{a}}-{{b}}" is two
  // placeholders and not one.
  static const RE2 re(R"(\{\{\s*(.+?)\s*\}\})");
  return re;
}

// The placeholder's key: the match without its first "{{" and "}}",
// trimmed and in lower case.
std::string placeholderKey(std::string_view match) {
  std::string key(match);
  if (auto pos = key.find("{{"); pos != std::string::npos) key.erase(pos, 2);
  if (auto pos = key.find("}}"); pos != std::string::npos) key.erase(pos, 2);
  return base::ToLower(base::TrimSpace(key));
}

}  // namespace

std::string formatAzureMonitorLegendKey(const types::AzureMonitorQuery& query, std::string_view resource_id,
                                        const types::AzureMonitorResponse& response,
                                        const std::map<std::string, std::string>& labels,
                                        std::string_view subscription_name) {
  dataquery::AzureMonitorResource resource;
  if (auto it = query.Resources.find(base::ToLower(resource_id)); it != query.Resources.end()) {
    resource = it->second;
  }
  // Keys in lower case; std::map keeps them sorted for "dimensionname".
  std::map<std::string, std::string> lower_labels;
  // Labels that differ only in case share one entry, and the last one visited wins.
  for (const auto& [k, v] : labels) lower_labels[base::ToLower(k)] = v;

  auto replacement = [&](std::string_view match) -> std::string {
    const std::string key = placeholderKey(match);
    if (key == "subscriptionid") return query.Subscription;
    if (key == "subscription") return std::string(subscription_name);
    // Without a stored group the key falls through to the labels, as does the resource name below.
    // buildMetricFrame adds a "resourceName" label, which can then answer "{{resourcename}}".
    if (key == "resourcegroup" && resource.ResourceGroup) return *resource.ResourceGroup;
    if (key == "namespace") return response.Namespace;
    if (key == "resourcename" && resource.ResourceName) return *resource.ResourceName;
    if (key == "metric") return response.Value.empty() ? std::string() : response.Value.front().Name.LocalizedValue;
    if (key == "dimensionname") return lower_labels.empty() ? std::string() : lower_labels.begin()->first;
    if (key == "dimensionvalue") return lower_labels.empty() ? std::string() : lower_labels.begin()->second;
    if (auto it = lower_labels.find(key); it != lower_labels.end()) return it->second;
    return std::string(match);
  };

  const std::string_view alias = query.Alias;
  std::string out;
  size_t pos = 0;
  re2::StringPiece found;
  while (pos <= alias.size() &&
         legendPattern().Match(alias, pos, alias.size(), RE2::UNANCHORED, &found, 1)) {
    const std::string_view match(found.data(), found.size());
    // The match points into the alias, so this offset counts from its start. For "cpu {{metric}}!"
    // start is 4 and pos becomes 14, leaving "!" for the tail. Inserted text is not scanned again.
    const size_t start = static_cast<size_t>(match.data() - alias.data());
    out.append(alias.substr(pos, start - pos));
    out.append(replacement(match));
    pos = start + match.size();
  }
  if (pos < alias.size()) out.append(alias.substr(pos));
  return out;
}

}  // namespace kv::azmon::metrics
