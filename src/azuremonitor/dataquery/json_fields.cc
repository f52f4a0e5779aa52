/*
 * Converts nlohmann values into typed C++ values and writes such values back through a JsonWriter.
 * Each scalar DecodeValue checks the JSON type before it extracts, so a mismatch comes back as an
 * Error naming the path instead of a nlohmann exception. ObjectReader feeds these overloads one
 * member at a time and holds the first error, which ends further decoding of that object.
 */
#include "azuremonitor/dataquery/json_fields.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/json_reader.h"

namespace kv::azmon::dataquery::json {

std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "text";
    case json::value_t::array: return "list";
    case json::value_t::object: return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

std::string JoinPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out.push_back('.');
  out.append(key);
  return out;
}

// Recurses to the root, then appends one step per level on the way back: root "a", member "b",
// item 2, member "c" gives "a.b[2].c". Every parent must still be alive, since only pointers link
// the chain.
std::string Place::Text() const {
  if (!parent_) return std::string(root_);
  std::string out = parent_->Text();
  if (item_) {
    out.append("[").append(std::to_string(index_)).append("]");
    return out;
  }
  return JoinPath(out, key_);
}

Error TypeError(std::string_view path, std::string_view want, std::string_view got) {
  std::string msg = "cannot decode ";
  msg.append(path.empty() ? std::string_view("the document") : path);
  msg.append(": expected ").append(want).append(", got ").append(got);
  return Error::New(std::move(msg));
}

Error TypeError(std::string_view path, std::string_view want, const json& got) {
  return TypeError(path, want, TypeName(got));
}

Error IntegerRangeError(std::string_view path) {
  return Error::New("cannot decode " + std::string(path) + ": number out of the 64-bit integer range");
}

Status DecodeValue(const json& v, std::string& out, std::string_view path) {
  if (!v.is_string()) return std::unexpected(TypeError(path, "text", v));
  out = v.get_ref<const std::string&>();
  return {};
}

Status DecodeValue(const json& v, bool& out, std::string_view path) {
  if (!v.is_boolean()) return std::unexpected(TypeError(path, "boolean", v));
  out = v.get<bool>();
  return {};
}

Status DecodeValue(const json& v, int64_t& out, std::string_view path) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(IntegerRangeError(path));
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return std::unexpected(TypeError(path, "integer", v));
}

Status DecodeValue(const json& v, double& out, std::string_view path) {
  if (!v.is_number()) return std::unexpected(TypeError(path, "number", v));
  out = v.get<double>();
  return {};
}

Status DecodeValue(const json& v, json& out, std::string_view) {
  out = v;
  return {};
}

// Keeps the address of `v`, which must outlive the reader, but copies the path.
ObjectReader::ObjectReader(const json& v, std::string_view path) : obj_(&v), path_(path) {
  if (!v.is_object() && !v.is_null()) error_ = TypeError(path, "object", v);
}

const json* ObjectReader::find(std::string_view key) const {
  // Also keeps the lookup below from running on a value the constructor rejected as no object.
  if (error_) return nullptr;
  const json* m = base::FindMember(*obj_, key);
  return m && !m->is_null() ? m : nullptr;
}

void EncodeValue(base::JsonWriter& w, const std::string& v) { w.String(v); }
void EncodeValue(base::JsonWriter& w, bool v) { w.Bool(v); }
void EncodeValue(base::JsonWriter& w, int64_t v) { w.Int(v); }
void EncodeValue(base::JsonWriter& w, double v) { w.Double(v); }
void EncodeValue(base::JsonWriter& w, const json& v) { base::WriteJSONValue(w, v); }

}  // namespace kv::azmon::dataquery::json
