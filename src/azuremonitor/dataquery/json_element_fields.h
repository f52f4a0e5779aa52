#pragma once
// Typed reading of the query editor's records straight from a document that
// simdjson parsed, without building a nlohmann value first. The rules and
// the error texts are those of json_fields.h: keys match without regard to
// letter case with an exact match first, the last of repeated keys counts,
// among keys that differ only in case the one that sorts first counts,
// unknown keys are ignored and null reads as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "azuremonitor/dataquery/json_fields.h"

namespace kv::azmon::dataquery::json {

// "text", "number", "object", ... as TypeName names nlohmann values.
std::string_view TypeName(const simdjson::dom::element& v);
Error TypeError(const Place& where, std::string_view want, const simdjson::dom::element& got);

Status DecodeElement(const simdjson::dom::element& v, std::string& out, const Place& where);
Status DecodeElement(const simdjson::dom::element& v, bool& out, const Place& where);
Status DecodeElement(const simdjson::dom::element& v, int64_t& out, const Place& where);
Status DecodeElement(const simdjson::dom::element& v, double& out, const Place& where);
// Any JSON value, kept as a nlohmann value.
Status DecodeElement(const simdjson::dom::element& v, json& out, const Place& where);

template <typename T>
Status DecodeElement(const simdjson::dom::element& v, std::vector<T>& out, const Place& where) {
  simdjson::dom::array list;
  if (v.get_array().get(list) != simdjson::SUCCESS) return std::unexpected(TypeError(where, "list", v));
  out.clear();
  out.reserve(list.size());
  size_t i = 0;
  for (simdjson::dom::element item_value : list) {
    T item{};
    // A null element keeps the element's empty value.
    if (!item_value.is_null()) {
      if (auto st = DecodeElement(item_value, item, where.Item(i)); !st) return st;
    }
    out.push_back(std::move(item));
    ++i;
  }
  return {};
}
// Maps are not read this way: no record of the model holds one.

// Reads the members of one parsed object, by the rules of ObjectReader.
class ElementReader : public MemberReader<ElementReader> {
 public:
  // `v` must be an object (or null, which reads as an empty object).
  ElementReader(const simdjson::dom::element& v, const Place& where);

 private:
  friend class MemberReader<ElementReader>;
  // The member to decode: none when absent, JSON null, or after a failure.
  std::optional<simdjson::dom::element> find(std::string_view key) const;
  template <typename T>
  Status decode(const simdjson::dom::element& v, T& out, std::string_view key) {
    return DecodeElement(v, out, where_.Member(key));
  }

  struct Field {
    std::string_view key;
    simdjson::dom::element value;
  };
  // The object's members, gathered once: every record looks up each of its
  // members in turn. An object with more members than fit here is walked
  // again for each lookup.
  static constexpr size_t kGathered = 24;
  Field fields_[kGathered];
  size_t field_count_ = 0;
  bool gathered_ = false;
  // Bit n set when a gathered key is n bytes long (modulo 64): a member
  // whose name has no such length is absent without a look at the keys.
  uint64_t key_lengths_ = 0;
  simdjson::dom::object obj_;
  bool is_object_ = false;
  const Place& where_;
};

// The value of the member named exactly `key` (the last one when it repeats),
// as a plain map lookup finds it.
std::optional<simdjson::dom::element> FindExactMember(const simdjson::dom::element& obj, std::string_view key);

}  // namespace kv::azmon::dataquery::json
