/*
 * Declares the ten records and the union that holds one of them or nothing. A record's kKind
 * serves twice: the readers compare it with the "kind" in the text to choose the alternative, and
 * it is the starting value of the record's Kind, so a record made in code is written with the
 * right name. Optional members keep absent apart from empty text, while plain strings are empty
 * when the text leaves them out.
 */
#pragma once
// The template-variable query of the editor: one of ten records, told apart
// by the "kind" member of the JSON object.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "azuremonitor/dataquery/json_fields.h"

namespace kv::azmon::dataquery {

struct AppInsightsMetricNameQuery {
  // Must differ from the kKind of every other alternative, since the search stops at the first
  // match.
  static constexpr std::string_view kKind = "AppInsightsMetricNameQuery";
  std::optional<std::string> RawQuery;
  // An ordinary member: reading replaces it with the text's value, and equality compares it too.
  std::string Kind{kKind};
  bool operator==(const AppInsightsMetricNameQuery&) const = default;
};
KV_JSON_RECORD(AppInsightsMetricNameQuery);

struct AppInsightsGroupByQuery {
  static constexpr std::string_view kKind = "AppInsightsGroupByQuery";
  std::optional<std::string> RawQuery;
  std::string Kind{kKind};
  // Empty when the text has no "metricName"; that case cannot be told from an empty name.
  std::string MetricName;
  bool operator==(const AppInsightsGroupByQuery&) const = default;
};
KV_JSON_RECORD(AppInsightsGroupByQuery);

struct SubscriptionsQuery {
  static constexpr std::string_view kKind = "SubscriptionsQuery";
  std::optional<std::string> RawQuery;
  std::string Kind{kKind};
  bool operator==(const SubscriptionsQuery&) const = default;
};
KV_JSON_RECORD(SubscriptionsQuery);

struct ResourceGroupsQuery {
  static constexpr std::string_view kKind = "ResourceGroupsQuery";
  std::optional<std::string> RawQuery;
  std::string Kind{kKind};
  std::string Subscription;
  bool operator==(const ResourceGroupsQuery&) const = default;
};
KV_JSON_RECORD(ResourceGroupsQuery);

// MetricNamespace is a plain string here but optional in the next two records, so only those can
// tell a missing namespace from an empty one.
struct ResourceNamesQuery {
  static constexpr std::string_view kKind = "ResourceNamesQuery";
  std::optional<std::string> RawQuery;
  std::string Kind{kKind};
  std::string Subscription;
  std::string ResourceGroup;
  std::string MetricNamespace;
  bool operator==(const ResourceNamesQuery&) const = default;
};
KV_JSON_RECORD(ResourceNamesQuery);

struct MetricNamespaceQuery {
  static constexpr std::string_view kKind = "MetricNamespaceQuery";
  std::optional<std::string> RawQuery;
  std::string Kind{kKind};
  std::string Subscription;
  std::string ResourceGroup;
  std::optional<std::string> MetricNamespace;
  std::optional<std::string> ResourceName;
  bool operator==(const MetricNamespaceQuery&) const = default;
};
KV_JSON_RECORD(MetricNamespaceQuery);

// Has the same members as MetricNamespaceQuery; only the kind tells the two apart, so a change to
// one does not carry over to the other.
struct MetricDefinitionsQuery {
  static constexpr std::string_view kKind = "MetricDefinitionsQuery";
  std::optional<std::string> RawQuery;
  std::string Kind{kKind};
  std::string Subscription;
  std::string ResourceGroup;
  std::optional<std::string> MetricNamespace;
  std::optional<std::string> ResourceName;
  bool operator==(const MetricDefinitionsQuery&) const = default;
};
KV_JSON_RECORD(MetricDefinitionsQuery);

// Unlike in the two records above, ResourceName and MetricNamespace are plain strings.
struct MetricNamesQuery {
  static constexpr std::string_view kKind = "MetricNamesQuery";
  std::optional<std::string> RawQuery;
  std::string Kind{kKind};
  std::string Subscription;
  std::string ResourceGroup;
  std::string ResourceName;
  std::string MetricNamespace;
  bool operator==(const MetricNamesQuery&) const = default;
};
KV_JSON_RECORD(MetricNamesQuery);

struct WorkspacesQuery {
  static constexpr std::string_view kKind = "WorkspacesQuery";
  std::optional<std::string> RawQuery;
  std::string Kind{kKind};
  std::string Subscription;
  bool operator==(const WorkspacesQuery&) const = default;
};
KV_JSON_RECORD(WorkspacesQuery);

// A kind with a name of its own, not a catch-all: only the exact text "UnknownQuery" selects it,
// and a name such as "Foo" leaves the union empty.
struct UnknownQuery {
  static constexpr std::string_view kKind = "UnknownQuery";
  std::optional<std::string> RawQuery;
  std::string Kind{kKind};
  bool operator==(const UnknownQuery&) const = default;
};
KV_JSON_RECORD(UnknownQuery);

// At most one member is present. Reading an object whose "kind" is missing,
// not text or names no known record leaves it empty without error; writing
// gives the present record's object, or null when there is none.
struct AppInsightsMetricNameQueryOrAppInsightsGroupByQueryOrSubscriptionsQueryOrResourceGroupsQueryOrResourceNamesQueryOrMetricNamespaceQueryOrMetricDefinitionsQueryOrMetricNamesQueryOrWorkspacesQueryOrUnknownQuery {
  // monostate must stay first: a new union then starts empty, Empty() tests for index 0, and the
  // search by kind begins at index 1. A type added to the list joins that search through its
  // kKind.
  std::variant<std::monostate, AppInsightsMetricNameQuery, AppInsightsGroupByQuery, SubscriptionsQuery,
               ResourceGroupsQuery, ResourceNamesQuery, MetricNamespaceQuery, MetricDefinitionsQuery,
               MetricNamesQuery, WorkspacesQuery, UnknownQuery>
      Value;

  bool Empty() const { return Value.index() == 0; }
  // Null when the union is empty or holds another record. The pointer goes into the union and
  // lasts only until Value is assigned again.
  template <typename T>
  const T* Get() const { return std::get_if<T>(&Value); }

  // Two empty unions are equal; records of different kinds never are, even with the same member
  // values.
  bool operator==(const AppInsightsMetricNameQueryOrAppInsightsGroupByQueryOrSubscriptionsQueryOrResourceGroupsQueryOrResourceNamesQueryOrMetricNamespaceQueryOrMetricDefinitionsQueryOrMetricNamesQueryOrWorkspacesQueryOrUnknownQuery&) const = default;
};
using TemplateVariableQuery =
    AppInsightsMetricNameQueryOrAppInsightsGroupByQueryOrSubscriptionsQueryOrResourceGroupsQueryOrResourceNamesQueryOrMetricNamespaceQueryOrMetricDefinitionsQueryOrMetricNamesQueryOrWorkspacesQueryOrUnknownQuery;
// The readers and writer of the union are written by hand in the source file, since its members
// depend on the kind found in the text.
KV_JSON_VALUE(TemplateVariableQuery);
// An empty union counts as absent where it is an optional member.
inline bool IsEmptyValue(const TemplateVariableQuery& q) { return q.Empty(); }

}  // namespace kv::azmon::dataquery
