#pragma once
// Typed reading and writing of the query editor's JSON records. Reading
// matches keys without regard to letter case (an exact match wins), ignores
// unknown keys, treats null as absent, and reports a value of the wrong type
// as an error naming where it sits; nlohmann::json never gets to throw.
// Writing keeps declaration order and leaves optional members out when they
// are absent or hold their empty value.
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace kv::azmon::dataquery::json {

using nlohmann::json;

// The one-pass reading of a document (json_ondemand_fields.h): a value as
// simdjson's On-Demand parser walks it, the members of one record, and what
// reading one value came to.
struct OnePassValue;
class MemberTable;
enum class Read {
  kDone,
  // The value has the wrong type somewhere: the error names the place, and
  // the rest of the value was still walked, so the text is known to be JSON.
  kFailed,
  // The text holds something the one pass does not read exactly as the
  // general decoder does; the general decoder is to read it.
  kElsewhere,
};

// "text", "number", "object", ... for messages.
std::string_view TypeName(const json& v);
// The error for a value of the wrong type at `path`.
Error TypeError(std::string_view path, std::string_view want, const json& got);
Error TypeError(std::string_view path, std::string_view want, std::string_view got);
// The error for an integer beyond the signed 64-bit range at `path`.
Error IntegerRangeError(std::string_view path);
std::string JoinPath(std::string_view path, std::string_view key);

// Where a value sits in a document, as a chain of members and list items
// that lives on the stack of the walk: its text ("a.b[2].c", the same as
// the paths above) is built only when an error needs it.
class Place {
 public:
  // The document itself, or the value at `root` when it is not empty.
  // `saw_zero`, when given, is set by every place below it that reads a
  // JSON value holding an integer 0 (see base::JSONFromElement).
  explicit Place(std::string_view root, bool* saw_zero = nullptr) : root_(root), saw_zero_(saw_zero) {}
  Place Member(std::string_view key) const { return Place(this, key, 0, false); }
  Place Item(size_t index) const { return Place(this, {}, index, true); }

  std::string Text() const;
  void SawZero() const {
    if (saw_zero_) *saw_zero_ = true;
  }

 private:
  Place(const Place* parent, std::string_view key, size_t index, bool item)
      : parent_(parent), key_(key), index_(index), item_(item), saw_zero_(parent->saw_zero_) {}

  const Place* parent_ = nullptr;
  std::string_view root_;
  std::string_view key_;
  size_t index_ = 0;
  bool item_ = false;
  bool* saw_zero_ = nullptr;
};

Status DecodeValue(const json& v, std::string& out, std::string_view path);
Status DecodeValue(const json& v, bool& out, std::string_view path);
Status DecodeValue(const json& v, int64_t& out, std::string_view path);
Status DecodeValue(const json& v, double& out, std::string_view path);
// Any JSON value, kept as it stands.
Status DecodeValue(const json& v, json& out, std::string_view path);

template <typename T>
Status DecodeValue(const json& v, std::vector<T>& out, std::string_view path) {
  if (!v.is_array()) return std::unexpected(TypeError(path, "list", v));
  out.clear();
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    // A null element keeps the element's empty value.
    if (!v[i].is_null()) {
      if (auto st = DecodeValue(v[i], item, std::string(path) + "[" + std::to_string(i) + "]"); !st) return st;
    }
    out.push_back(std::move(item));
  }
  return {};
}

template <typename T>
Status DecodeValue(const json& v, std::map<std::string, T>& out, std::string_view path) {
  if (!v.is_object()) return std::unexpected(TypeError(path, "object", v));
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    if (!it.value().is_null()) {
      if (auto st = DecodeValue(it.value(), item, JoinPath(path, it.key())); !st) return st;
    }
    out.emplace(it.key(), std::move(item));
  }
  return {};
}

// Reads the members of one object through the reader's `find` (the member's
// value, or none) and `decode` (the value into its member), keeping the
// first failure. The record visitors are written against this interface.
template <typename Reader>
class MemberReader {
 public:
  bool ok() const { return !error_; }
  Status status() const {
    if (error_) return std::unexpected(error_);
    return {};
  }

  template <typename T>
  Reader& operator()(std::string_view key, T& out) {
    if (auto m = self().find(key)) {
      if (auto st = self().decode(*m, out, key); !st) error_ = st.error();
    }
    return self();
  }

  // Optional members read like any other; the distinction matters when writing.
  template <typename T>
  Reader& Opt(std::string_view key, T& out) {
    return (*this)(key, out);
  }

  template <typename T>
  Reader& operator()(std::string_view key, std::optional<T>& out) {
    if (auto m = self().find(key)) {
      // Read in place: a record never holds the member before it is read,
      // so a failure leaves it absent as it found it.
      T& value = out.emplace();
      if (auto st = self().decode(*m, value, key); !st) {
        error_ = st.error();
        out.reset();
      }
    }
    return self();
  }

 protected:
  Error error_;

 private:
  Reader& self() { return static_cast<Reader&>(*this); }
};

// Reads the members of one nlohmann object.
class ObjectReader : public MemberReader<ObjectReader> {
 public:
  // `v` must be an object (or null, which reads as an empty object).
  ObjectReader(const json& v, std::string_view path);

 private:
  friend class MemberReader<ObjectReader>;
  // The member to decode: null when absent, JSON null, or after a failure.
  const json* find(std::string_view key) const;
  template <typename T>
  Status decode(const json& v, T& out, std::string_view key) {
    return DecodeValue(v, out, JoinPath(path_, key));
  }

  const json* obj_;
  std::string path_;
};

// Empty values of the writing rule: text, lists and maps without content,
// false, zero and null.
inline bool IsEmptyValue(const std::string& v) { return v.empty(); }
inline bool IsEmptyValue(bool v) { return !v; }
inline bool IsEmptyValue(int64_t v) { return v == 0; }
inline bool IsEmptyValue(double v) { return v == 0; }
inline bool IsEmptyValue(const json& v) { return v.is_null(); }
template <typename T>
bool IsEmptyValue(const std::vector<T>& v) { return v.empty(); }
template <typename T>
bool IsEmptyValue(const std::map<std::string, T>& v) { return v.empty(); }
// A present record is never empty.
template <typename T>
bool IsEmptyValue(const T&) { return false; }

void EncodeValue(base::JsonWriter& w, const std::string& v);
void EncodeValue(base::JsonWriter& w, bool v);
void EncodeValue(base::JsonWriter& w, int64_t v);
void EncodeValue(base::JsonWriter& w, double v);
void EncodeValue(base::JsonWriter& w, const json& v);

template <typename T>
void EncodeValue(base::JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& item : v) EncodeValue(w, item);
  w.EndArray();
}

// std::map iterates in ascending key order, which is the order maps are written in.
template <typename T>
void EncodeValue(base::JsonWriter& w, const std::map<std::string, T>& v) {
  w.BeginObject();
  for (const auto& [k, item] : v) {
    w.Key(k);
    EncodeValue(w, item);
  }
  w.EndObject();
}

// Writes the members of one JSON object in the order they are given.
class ObjectWriter {
 public:
  explicit ObjectWriter(base::JsonWriter& w) : w_(w) { w_.BeginObject(); }
  ~ObjectWriter() { w_.EndObject(); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // A required member: always written.
  template <typename T>
  ObjectWriter& operator()(std::string_view key, const T& v) {
    w_.Key(key);
    EncodeValue(w_, v);
    return *this;
  }
  // An optional member: written only when present and not empty.
  template <typename T>
  ObjectWriter& operator()(std::string_view key, const std::optional<T>& v) {
    if (v) Opt(key, *v);
    return *this;
  }
  // An optional member held without a presence flag (lists, maps): written
  // only when not empty.
  template <typename T>
  ObjectWriter& Opt(std::string_view key, const T& v) {
    if (!IsEmptyValue(v)) {
      w_.Key(key);
      EncodeValue(w_, v);
    }
    return *this;
  }

 private:
  base::JsonWriter& w_;
};

}  // namespace kv::azmon::dataquery::json

// Declares the reading and writing of a value of the model: from a nlohmann
// value, straight from a parsed simdjson element (json_element_fields.h) or
// in one pass over the text (json_ondemand_fields.h), by the same rules and
// with the same errors.
#define KV_JSON_VALUE(Type)                                                                     \
  ::kv::Status DecodeValue(const nlohmann::json& v, Type& out, std::string_view path);         \
  ::kv::Status DecodeElement(const simdjson::dom::element& v, Type& out,                       \
                             const ::kv::azmon::dataquery::json::Place& where);                \
  ::kv::azmon::dataquery::json::Read ReadOnePass(::kv::azmon::dataquery::json::OnePassValue& v, \
                                                 Type& out,                                     \
                                                 const ::kv::azmon::dataquery::json::Place& where, \
                                                 ::kv::Error& err);                             \
  void EncodeValue(::kv::base::JsonWriter& w, const Type& r)

// The same for a record whose members are listed once by a visitor
// `Members(record, f)` (see KV_JSON_RECORD_CODEC), with the table of its
// members that the one-pass reading looks keys up in.
#define KV_JSON_RECORD(Record) \
  KV_JSON_VALUE(Record);       \
  const ::kv::azmon::dataquery::json::MemberTable& OnePassMembers(const Record*)

// Defines the functions declared by KV_JSON_RECORD from the visitor template
// `Members`, which must be visible where this is expanded, as must
// json_element_fields.h and json_ondemand_fields.h.
#define KV_JSON_RECORD_CODEC(Record)                                                     \
  ::kv::Status DecodeValue(const nlohmann::json& v, Record& out, std::string_view path) { \
    ::kv::azmon::dataquery::json::ObjectReader reader(v, path);                          \
    if (reader.ok()) Members(out, reader);                                                \
    return reader.status();                                                               \
  }                                                                                       \
  ::kv::Status DecodeElement(const simdjson::dom::element& v, Record& out,                \
                             const ::kv::azmon::dataquery::json::Place& where) {          \
    ::kv::azmon::dataquery::json::ElementReader reader(v, where);                        \
    if (reader.ok()) Members(out, reader);                                                \
    return reader.status();                                                               \
  }                                                                                       \
  const ::kv::azmon::dataquery::json::MemberTable& OnePassMembers(const Record*) {        \
    static const ::kv::azmon::dataquery::json::MemberTable table =                       \
        ::kv::azmon::dataquery::json::MemberTable::Of<Record>(                           \
            [](Record& r, auto& f) { Members(r, f); });                                  \
    return table;                                                                         \
  }                                                                                       \
  ::kv::azmon::dataquery::json::Read ReadOnePass(::kv::azmon::dataquery::json::OnePassValue& v, \
                                                 Record& out,                             \
                                                 const ::kv::azmon::dataquery::json::Place& where, \
                                                 ::kv::Error& err) {                      \
    return ::kv::azmon::dataquery::json::ReadRecord(v, &out, OnePassMembers(&out), where, err); \
  }                                                                                       \
  void EncodeValue(::kv::base::JsonWriter& w, const Record& r) {                          \
    ::kv::azmon::dataquery::json::ObjectWriter writer(w);                                 \
    Members(r, writer);                                                                   \
  }

// The signature of a record's member visitor, for const and mutable records.
#define KV_JSON_MEMBERS(Record)            \
  template <typename R, typename F>        \
    requires std::same_as<std::remove_const_t<R>, Record> \
  void Members(R& r, F& f)
