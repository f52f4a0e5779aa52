/*
 * Reads single members of a JSON object into typed C++ targets, with one reader per target type.
 * Each reader finds its key through member(), succeeds at once when that gives null, and otherwise
 * tests the JSON type before converting, so nlohmann's throwing get() runs only on a matching
 * type. requireObject lets a caller reject a parent that is not an object before the readers run.
 */
#pragma once
// Small helpers for the readers of the frame metadata records: members are
// found without regard to case (exact match first), absent and null members
// leave the target unchanged, and a member of the wrong JSON type is an error
// naming the key.
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_reader.h"

namespace kv::sdk::data::jsonread {

// A number under "name" where text is wanted gives: json: cannot unmarshal number into "name" of
// type string.
inline Error typeError(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return Error::New("json: cannot unmarshal " + std::string(got.type_name()) + " into \"" +
                    std::string(key) + "\" of type " + std::string(want));
}

inline Status requireObject(const nlohmann::json& j, std::string_view what) {
  if (!j.is_object()) return Fail(typeError(what, "object", j));
  return {};
}

// The member or null when absent or JSON null.
inline const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = base::FindMember(obj, key);
  return m && !m->is_null() ? m : nullptr;
}

inline Status str(const nlohmann::json& obj, std::string_view key, std::string* out) {
  if (const auto* m = member(obj, key)) {
    if (!m->is_string()) return Fail(typeError(key, "string", *m));
    *out = m->get<std::string>();
  }
  return {};
}

inline Status boolean(const nlohmann::json& obj, std::string_view key, bool* out) {
  if (const auto* m = member(obj, key)) {
    if (!m->is_boolean()) return Fail(typeError(key, "bool", *m));
    *out = m->get<bool>();
  }
  return {};
}

// The target stays empty for an absent member, which keeps "not given" apart from an explicit
// false.
inline Status optBoolean(const nlohmann::json& obj, std::string_view key, std::optional<bool>* out) {
  if (const auto* m = member(obj, key)) {
    if (!m->is_boolean()) return Fail(typeError(key, "bool", *m));
    *out = m->get<bool>();
  }
  return {};
}

// Whole numbers are accepted too, so 3 is read as 3.0.
inline Status number(const nlohmann::json& obj, std::string_view key, double* out) {
  if (const auto* m = member(obj, key)) {
    if (!m->is_number()) return Fail(typeError(key, "float64", *m));
    *out = m->get<double>();
  }
  return {};
}

// Accepts only values that fit Int; 1.0 is refused because nlohmann holds it as a float.
template <typename Int>
Status integer(const nlohmann::json& obj, std::string_view key, Int* out) {
  if (const auto* m = member(obj, key)) {
    if (!m->is_number_integer()) return Fail(typeError(key, "integer", *m));
    // Signed and unsigned storage are compared separately so that neither bound check wraps:
    // 3000000000 for an int32_t is caught here, and -1 for an unsigned Int is caught below.
    if (m->is_number_unsigned()) {
      const auto v = m->get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return Fail(typeError(key, "integer", *m));
      *out = static_cast<Int>(v);
    } else {
      const auto v = m->get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<Int>::max()))) {
        return Fail(typeError(key, "integer", *m));
      }
      *out = static_cast<Int>(v);
    }
  }
  return {};
}

inline Status strings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>* out) {
  if (const auto* m = member(obj, key)) {
    if (!m->is_array()) return Fail(typeError(key, "[]string", *m));
    // The array replaces the old contents. For ["a", 1] the call fails with "a" already stored.
    out->clear();
    for (const auto& e : *m) {
      if (!e.is_string()) return Fail(typeError(key, "[]string", *m));
      out->push_back(e.get<std::string>());
    }
  }
  return {};
}

}  // namespace kv::sdk::data::jsonread
