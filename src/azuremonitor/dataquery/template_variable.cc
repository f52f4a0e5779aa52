#include "azuremonitor/dataquery/template_variable.h"

#include "azuremonitor/dataquery/json_element_fields.h"

namespace kv::azmon::dataquery {

namespace {

KV_JSON_MEMBERS(AppInsightsMetricNameQuery) { f("rawQuery", r.RawQuery)("kind", r.Kind); }
KV_JSON_MEMBERS(AppInsightsGroupByQuery) {
  f("rawQuery", r.RawQuery)("kind", r.Kind)("metricName", r.MetricName);
}
KV_JSON_MEMBERS(SubscriptionsQuery) { f("rawQuery", r.RawQuery)("kind", r.Kind); }
KV_JSON_MEMBERS(ResourceGroupsQuery) {
  f("rawQuery", r.RawQuery)("kind", r.Kind)("subscription", r.Subscription);
}
KV_JSON_MEMBERS(ResourceNamesQuery) {
  f("rawQuery", r.RawQuery)("kind", r.Kind)("subscription", r.Subscription);
  f("resourceGroup", r.ResourceGroup)("metricNamespace", r.MetricNamespace);
}
KV_JSON_MEMBERS(MetricNamespaceQuery) {
  f("rawQuery", r.RawQuery)("kind", r.Kind)("subscription", r.Subscription);
  f("resourceGroup", r.ResourceGroup)("metricNamespace", r.MetricNamespace)("resourceName", r.ResourceName);
}
KV_JSON_MEMBERS(MetricDefinitionsQuery) {
  f("rawQuery", r.RawQuery)("kind", r.Kind)("subscription", r.Subscription);
  f("resourceGroup", r.ResourceGroup)("metricNamespace", r.MetricNamespace)("resourceName", r.ResourceName);
}
KV_JSON_MEMBERS(MetricNamesQuery) {
  f("rawQuery", r.RawQuery)("kind", r.Kind)("subscription", r.Subscription);
  f("resourceGroup", r.ResourceGroup)("resourceName", r.ResourceName)("metricNamespace", r.MetricNamespace);
}
KV_JSON_MEMBERS(WorkspacesQuery) {
  f("rawQuery", r.RawQuery)("kind", r.Kind)("subscription", r.Subscription);
}
KV_JSON_MEMBERS(UnknownQuery) { f("rawQuery", r.RawQuery)("kind", r.Kind); }

// Decodes `v` into the alternative whose kind name is `kind`; false when no
// alternative has that name. `V` is a nlohmann value or a simdjson element,
// `P` the place of either.
template <size_t I = 1, typename V, typename P>
bool decodeKind(std::string_view kind, const V& v, const P& path, TemplateVariableQuery& out, Status& status) {
  constexpr bool kElement = std::is_same_v<V, simdjson::dom::element>;
  using Variant = decltype(out.Value);
  if constexpr (I < std::variant_size_v<Variant>) {
    using Alt = std::variant_alternative_t<I, Variant>;
    if (kind == Alt::kKind) {
      Alt rec;
      if constexpr (kElement) {
        status = DecodeElement(v, rec, path);
      } else {
        status = DecodeValue(v, rec, path);
      }
      if (status) out.Value = std::move(rec);
      return true;
    }
    return decodeKind<I + 1>(kind, v, path, out, status);
  } else {
    return false;
  }
}

}  // namespace

KV_JSON_RECORD_CODEC(AppInsightsMetricNameQuery)
KV_JSON_RECORD_CODEC(AppInsightsGroupByQuery)
KV_JSON_RECORD_CODEC(SubscriptionsQuery)
KV_JSON_RECORD_CODEC(ResourceGroupsQuery)
KV_JSON_RECORD_CODEC(ResourceNamesQuery)
KV_JSON_RECORD_CODEC(MetricNamespaceQuery)
KV_JSON_RECORD_CODEC(MetricDefinitionsQuery)
KV_JSON_RECORD_CODEC(MetricNamesQuery)
KV_JSON_RECORD_CODEC(WorkspacesQuery)
KV_JSON_RECORD_CODEC(UnknownQuery)

Status DecodeValue(const nlohmann::json& v, TemplateVariableQuery& out, std::string_view path) {
  out.Value = std::monostate{};
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::TypeError(path, "object", v));
  // The kind is looked up as a plain map key; only an exact "kind" selects a record.
  auto it = v.find("kind");
  if (it == v.end() || !it->is_string()) return {};
  Status status;
  decodeKind(it->get_ref<const std::string&>(), v, path, out, status);
  return status;
}

Status DecodeElement(const simdjson::dom::element& v, TemplateVariableQuery& out, const json::Place& where) {
  out.Value = std::monostate{};
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::TypeError(where, "object", v));
  std::string_view kind;
  auto member = json::FindExactMember(v, "kind");
  if (!member || member->get_string().get(kind) != simdjson::SUCCESS) return {};
  Status status;
  decodeKind(kind, v, where, out, status);
  return status;
}

void EncodeValue(base::JsonWriter& w, const TemplateVariableQuery& q) {
  std::visit(
      [&w](const auto& rec) {
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
          w.Null();
        } else {
          EncodeValue(w, rec);
        }
      },
      q.Value);
}

}  // namespace kv::azmon::dataquery
