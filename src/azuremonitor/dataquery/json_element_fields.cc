/*
 * Reads values of a parsed simdjson document into plain C++ fields, with errors that name the
 * place and both types. ElementReader opens an object once and then answers lookups by key,
 * following the rules a decoded nlohmann document would give. The DecodeElement overloads convert
 * single values without coercing between text, booleans and numbers.
 */
#include "azuremonitor/dataquery/json_element_fields.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/json_reader.h"

namespace kv::azmon::dataquery::json {

std::string_view TypeName(const simdjson::dom::element& v) {
  using simdjson::dom::element_type;
  switch (v.type()) {
    case element_type::NULL_VALUE: return "null";
    case element_type::BOOL: return "boolean";
    case element_type::STRING: return "text";
    case element_type::ARRAY: return "list";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
  }
  // Reached only by a type the switch does not list.
  return "value";
}

Error TypeError(const Place& where, std::string_view want, const simdjson::dom::element& got) {
  return TypeError(std::string_view(where.Text()), want, TypeName(got));
}

Status DecodeElement(const simdjson::dom::element& v, std::string& out, const Place& where) {
  std::string_view text;
  if (v.get_string().get(text) != simdjson::SUCCESS) return std::unexpected(TypeError(where, "text", v));
  // Copied because the view points into the parser's own buffer, which the next parse overwrites.
  out.assign(text);
  return {};
}

Status DecodeElement(const simdjson::dom::element& v, bool& out, const Place& where) {
  if (v.get_bool().get(out) != simdjson::SUCCESS) return std::unexpected(TypeError(where, "boolean", v));
  return {};
}

// 9223372036854775807 is accepted and 9223372036854775808 is a range error. A number written as
// 3.0 is a double to simdjson and so a type error.
Status DecodeElement(const simdjson::dom::element& v, int64_t& out, const Place& where) {
  using simdjson::dom::element_type;
  switch (v.type()) {
    case element_type::INT64: out = v.get_int64().value_unsafe(); return {};
    // simdjson types only integers above the signed range as unsigned.
    case element_type::UINT64: return std::unexpected(IntegerRangeError(where.Text()));
    default: return std::unexpected(TypeError(where, "integer", v));
  }
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
Status DecodeElement(const simdjson::dom::element& v, double& out, const Place& where) {
  using simdjson::dom::element_type;
  switch (v.type()) {
    case element_type::INT64: out = static_cast<double>(v.get_int64().value_unsafe()); return {};
    case element_type::UINT64: out = static_cast<double>(v.get_uint64().value_unsafe()); return {};
    case element_type::DOUBLE: out = v.get_double().value_unsafe(); return {};
    default: return std::unexpected(TypeError(where, "number", v));
  }
}

Status DecodeElement(const simdjson::dom::element& v, json& out, const Place& where) {
  bool saw_zero = false;
  out = base::JSONFromElement(v, saw_zero);
  if (saw_zero) where.SawZero();
  return {};
}

// A null is neither an object nor an error, so every lookup on it finds nothing. Up to kGathered
// fields are copied into the array; with one more, find walks the object itself instead.
ElementReader::ElementReader(const simdjson::dom::element& v, const Place& where) : where_(where) {
  if (v.get_object().get(obj_) == simdjson::SUCCESS) {
    is_object_ = true;
    gathered_ = true;
    for (simdjson::dom::key_value_pair field : obj_) {
      if (field_count_ == kGathered) {
        gathered_ = false;
        break;
      }
      fields_[field_count_++] = {field.key, field.value};
      // Lengths 6 and 70 share a bit, so a set bit means "perhaps" and only a clear one rules a
      // key out.
      key_lengths_ |= uint64_t{1} << (field.key.size() % 64);
    }
  } else if (!v.is_null()) {
    error_ = TypeError(where, "object", v);
  }
}

std::optional<simdjson::dom::element> ElementReader::find(std::string_view key) const {
  if (error_ || !is_object_) return std::nullopt;
  // A decoded object keeps one value per key, the last one, and keys in
  // ascending order: the exact key wins, else the first key in that order
  // that matches without regard to case (which keeps the length).
  if (gathered_ && !(key_lengths_ & (uint64_t{1} << (key.size() % 64)))) return std::nullopt;
  std::optional<simdjson::dom::element> exact, folded;
  std::string_view folded_key;
  const size_t n = key.size();
  // The <= lets a later duplicate replace an earlier one. Looking for "type" in
  // {"TYPE":1,"Type":2,"TYPE":3}, "TYPE" sorts before "Type" and its last value, 3, is chosen.
  auto fold = [&](std::string_view k, const simdjson::dom::element& value) {
    if (!exact && base::EqualFold(k, key) && (!folded || k <= folded_key)) {
      folded = value;
      folded_key = k;
    }
  };
  if (gathered_) {
    for (size_t i = 0; i < field_count_; ++i) {
      const Field& f = fields_[i];
      if (f.key.size() != n) continue;
      if (std::memcmp(f.key.data(), key.data(), n) == 0) {
        // No early exit: a later field with the same key must overwrite this one.
        exact = f.value;
      } else {
        fold(f.key, f.value);
      }
    }
  } else {
    for (simdjson::dom::key_value_pair field : obj_) {
      if (field.key.size() != n) continue;
      if (field.key == key) {
        exact = field.value;
      } else {
        fold(field.key, field.value);
      }
    }
  }
  // Null is tested after the choice, so {"type":null,"Type":"x"} counts as having no "type" and
  // does not fall back to "Type".
  std::optional<simdjson::dom::element>& chosen = exact ? exact : folded;
  if (!chosen || chosen->is_null()) return std::nullopt;
  return chosen;
}

// Unlike find, this ignores other spellings and returns a null member as a value, so callers can
// tell null from absent. The last duplicate wins.
std::optional<simdjson::dom::element> FindExactMember(const simdjson::dom::element& obj, std::string_view key) {
  simdjson::dom::object members;
  if (obj.get_object().get(members) != simdjson::SUCCESS) return std::nullopt;
  std::optional<simdjson::dom::element> found;
  for (simdjson::dom::key_value_pair field : members) {
    if (field.key == key) found = field.value;
  }
  return found;
}

}  // namespace kv::azmon::dataquery::json
