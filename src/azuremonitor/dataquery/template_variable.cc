/*
 * Reads and writes the template-variable union. Three readers take the same steps over different
 * inputs: a nlohmann value, a simdjson DOM element and the one-pass walk. Each empties the union,
 * answers null and non-objects at once, finds the exact "kind" and lets decodeKind pick the record
 * whose own reader then takes the whole object. The record moves into the union only after it was
 * read without error, so a failed read leaves the union empty.
 */
#include "azuremonitor/dataquery/template_variable.h"

#include "azuremonitor/dataquery/json_element_fields.h"
#include "azuremonitor/dataquery/json_ondemand_fields.h"
#include "base/json_text.h"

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
// "resourceName" comes before "metricNamespace" here, the reverse of the two records above. With
// both of the wrong type the error names "resourceName" here and "metricNamespace" there.
KV_JSON_MEMBERS(MetricNamesQuery) {
  f("rawQuery", r.RawQuery)("kind", r.Kind)("subscription", r.Subscription);
  f("resourceGroup", r.ResourceGroup)("resourceName", r.ResourceName)("metricNamespace", r.MetricNamespace);
}
KV_JSON_MEMBERS(WorkspacesQuery) {
  f("rawQuery", r.RawQuery)("kind", r.Kind)("subscription", r.Subscription);
}
KV_JSON_MEMBERS(UnknownQuery) { f("rawQuery", r.RawQuery)("kind", r.Kind); }

// Runs `decode(rec)` on a fresh record of the alternative whose kind name is
// `kind` and keeps the record when `decode` succeeds; false when no
// alternative has that name. `decode` gives a Status or a json::Read.
template <size_t I = 1, typename Decode>
bool decodeKind(std::string_view kind, TemplateVariableQuery& out, Decode&& decode) {
  using Variant = decltype(out.Value);
  // The search starts at index 1, as index 0 is the empty state, and moves one alternative on with
  // each instantiation until the list ends.
  if constexpr (I < std::variant_size_v<Variant>) {
    using Alt = std::variant_alternative_t<I, Variant>;
    if (kind == Alt::kKind) {
      Alt rec;
      // A failed decode still returns true, because the name was found. The caller learns of the
      // failure from the status or result its lambda stored.
      if (decode(rec)) out.Value = std::move(rec);
      return true;
    }
    return decodeKind<I + 1>(kind, out, std::forward<Decode>(decode));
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
  // Emptied first, so that no early return leaves the record of an earlier read behind.
  out.Value = std::monostate{};
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::TypeError(path, "object", v));
  // The kind is looked up as a plain map key; only an exact "kind" selects a record.
  auto it = v.find("kind");
  if (it == v.end() || !it->is_string()) return {};
  // Stays a success when no alternative has the name, so an unknown kind gives an empty union and
  // no error.
  Status status;
  decodeKind(it->get_ref<const std::string&>(), out, [&](auto& rec) {
    status = DecodeValue(v, rec, path);
    return status.has_value();
  });
  return status;
}

Status DecodeElement(const simdjson::dom::element& v, TemplateVariableQuery& out, const json::Place& where) {
  out.Value = std::monostate{};
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::TypeError(where, "object", v));
  std::string_view kind;
  // A member spelled "Kind" does not select a record here, although the record readers match keys
  // without regard to case.
  auto member = json::FindExactMember(v, "kind");
  if (!member || member->get_string().get(kind) != simdjson::SUCCESS) return {};
  Status status;
  decodeKind(kind, out, [&](auto& rec) {
    status = DecodeElement(v, rec, where);
    return status.has_value();
  });
  return status;
}

// Goes over the object twice: once to find the kind, which may stand after the members it governs,
// and once more from the start to read or check them all. Values skipped in the first round are
// checked in the second.
json::Read ReadOnePass(json::OnePassValue& v, TemplateVariableQuery& out, const json::Place& where, Error& err) {
  namespace od = json::od;
  using json::Read;
  out.Value = std::monostate{};
  if (v.type == od::json_type::null) return json::SkipOnePass(v);
  if (v.type != od::json_type::object) return json::WrongType(v, "object", where, err);
  od::object obj;
  if (v.value.get_object().get(obj) != simdjson::SUCCESS) return Read::kElsewhere;
  // The kind first, as a plain map key: the last member named exactly
  // "kind". Nothing is unescaped on this pass, as the object is read again.
  std::string_view kind;
  bool has_kind = false;
  for (auto f : obj) {
    od::field field;
    if (std::move(f).get(field) != simdjson::SUCCESS) return Read::kElsewhere;
    const auto key = json::PlainKey(field);
    // An escaped key may spell "kind".
    if (!key) return Read::kElsewhere;
    if (*key == "kind") {
      od::value value = field.value();
      od::json_type t;
      if (value.type().get(t) != simdjson::SUCCESS) return Read::kElsewhere;
      // Set anew by each "kind", so the last one decides: "UnknownQuery" followed by a second
      // "kind" of 3 leaves no kind at all.
      has_kind = t == od::json_type::string;
      if (has_kind) {
        // The raw token runs on to the next token, so blanks after the closing quote must go
        // before the quotes are cut off: a trimmed token of 14 bytes leaves the 12 of
        // UnknownQuery.
        const std::string_view raw = base::TrimJSONSpace(value.raw_json_token());
        // The name is compared as it is written, so one with an escape could miss its record.
        if (raw.find('\\') != std::string_view::npos) return Read::kElsewhere;
        kind = raw.substr(1, raw.size() - 2);
      }
    }
  }
  bool rewound;
  // ReadFields and SkipFields both need the object at its first member, and the loop above has
  // used it up. `kind` still holds, as it points into the text.
  if (obj.reset().get(rewound) != simdjson::SUCCESS) return Read::kElsewhere;
  Read read = Read::kDone;
  // The object must be walked just once from here. decodeKind returns true even when ReadFields
  // fails, so SkipFields runs only when no record has touched the object.
  if (!has_kind || !decodeKind(kind, out, [&](auto& rec) {
        read = json::ReadFields(obj, &rec, OnePassMembers(&rec), where, err);
        return read == Read::kDone;
      })) {
    // No record to read: the object is only checked to be JSON.
    read = json::SkipFields(obj);
  }
  return read;
}

void EncodeValue(base::JsonWriter& w, const TemplateVariableQuery& q) {
  std::visit(
      [&w](const auto& rec) {
        // The empty state has no record to write and becomes null, which the readers turn back
        // into an empty union.
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
          w.Null();
        } else {
          EncodeValue(w, rec);
        }
      },
      q.Value);
}

}  // namespace kv::azmon::dataquery
