#pragma once
// Builds the resource URI of the resource whose metrics are requested.
#include <optional>
#include <string>

#include "base/error.h"

namespace kv::azmon::metrics {

struct UrlBuilder {
  std::optional<std::string> ResourceURI;
  std::optional<std::string> DefaultSubscription;
  std::optional<std::string> Subscription;
  std::optional<std::string> ResourceGroup;
  std::optional<std::string> MetricNamespace;
  std::optional<std::string> ResourceName;
  std::optional<std::string> MetricDefinition;

  // "/subscriptions/S/resourceGroups/G/providers/P/type1/name1/type2/name2...".
  Result<std::string> BuildResourceURI() const;
};

}  // namespace kv::azmon::metrics
