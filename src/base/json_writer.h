#pragma once
// A streaming JSON writer whose output matches the conventions of the JSON
// the plugin sends to Azure and to the host: members in the order written,
// "<", ">" and "&" escaped as \u003c, \u003e, \u0026, U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, floats in their shortest form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::base {

class JsonWriter {
 public:
  // Most documents written are short (links, settings, one log record):
  // room for them up front spares the text's doubling from 15 bytes.
  JsonWriter() : JsonWriter(256) {}
  // With room for `reserve` bytes of text.
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  // NaN and infinities have no JSON form: they are written as null.
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Writes already-encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open();
  void Close();
  std::string out_;
  // Per open container, whether no member is written yet: the outer 64
  // levels as bits, so that a writer of a usual document allocates only
  // its text; any deeper levels in deep_.
  uint64_t first_ = 0;
  size_t depth_ = 0;
  std::vector<bool> deep_;
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string with the escaping rules above.
void AppendJSONString(std::string& out, std::string_view s);

// Writes a parsed document with the same rules (object members in the
// document's own order; with nlohmann::json that order is sorted by key).
template <typename BasicJson>
std::string ToJSON(const BasicJson& doc);

void WriteJSONValue(JsonWriter& w, const nlohmann::json& v);
void WriteJSONValue(JsonWriter& w, const nlohmann::ordered_json& v);

template <typename BasicJson>
std::string ToJSON(const BasicJson& doc) {
  JsonWriter w;
  WriteJSONValue(w, doc);
  return w.Take();
}

}  // namespace kv::base
