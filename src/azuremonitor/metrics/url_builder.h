#pragma once
// Builds the resource URI of the resource whose metrics are requested.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::azmon::metrics {

// Views of the query's own texts, which must outlive the builder.
struct UrlBuilder {
  std::optional<std::string_view> ResourceURI;
  std::optional<std::string_view> DefaultSubscription;
  std::optional<std::string_view> Subscription;
  std::optional<std::string_view> ResourceGroup;
  std::optional<std::string_view> MetricNamespace;
  std::optional<std::string_view> ResourceName;
  std::optional<std::string_view> MetricDefinition;

  // "/subscriptions/S/resourceGroups/G/providers/P/type1/name1/type2/name2...",
  // with room for `room_after` more bytes for a caller that appends to it.
  Result<std::string> BuildResourceURI(size_t room_after = 0) const;
};

}  // namespace kv::azmon::metrics
