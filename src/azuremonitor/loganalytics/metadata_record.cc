/*
 * Turns JSON text into the metadata record and back by walking the keys and members that each
 * record hands out through Members, so reading and writing share one set of keys. DecodeMetadata
 * parses the text, lets one Decoder fill the record, has the same Decoder fill in function bodies
 * found under their other key, and asks for the result only after that, since a mismatch is stored
 * and not returned at once. EncodeMetadata makes the mirror walk into a JsonWriter. Both walks
 * choose their branch at compile time from the C++ type of the member.
 */
#include "azuremonitor/loganalytics/metadata_record.h"

#include <type_traits>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kv::azmon::loganalytics {

namespace {

template <typename T>
concept Record = requires(T& t) { t.Members([](const char*, auto&) {}); };

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<MetadataList<T>> : std::true_type {};

// The default covers the integer, unsigned and float kinds of the library; null does not get here,
// because Read returns on it first.
std::string kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

// Lists are named by recursion on their element type: a MetadataList<std::string> gives
// "[]string", a list of records "[]record".
template <typename T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, MetadataObject>) {
    return "object";
  } else if constexpr (IsList<T>::value) {
    return "[]" + typeName<typename T::value_type::value_type>();
  } else {
    return "record";
  }
}

// Reads members into the record, keeping the first kind mismatch and going
// on with the rest, as decoders of fixed records do.
class Decoder {
 public:
  Status Result() const { return err_ ? Status(Fail(err_)) : Status(); }

  template <typename T>
  void Read(const nlohmann::json& v, T& out, const std::string& path) {
    if (v.is_null()) {
      // Null leaves a scalar at its zero value and a list or object absent.
      if constexpr (IsList<T>::value || std::is_same_v<T, MetadataObject>) out = T();
      return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) return void(out = v.get<std::string>());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.is_boolean()) return void(out = v.get<bool>());
    } else if constexpr (std::is_same_v<T, MetadataObject>) {
      if (v.is_object()) return void(out = v);
    } else if constexpr (IsList<T>::value) {
      if (v.is_array()) {
        // The list is engaged even when the array is empty, so [] is written back as [] and not as
        // null.
        out.emplace();
        out->reserve(v.size());
        // An item is added before it is read, so one of the wrong kind still takes its place and
        // positions match the array. Items share the path of their list, without an index: a
        // number among the denied tables of a resource is reported as "resources.denyTables".
        for (const auto& item : v) Read(item, out->emplace_back(), path);
        return;
      }
    } else if constexpr (Record<T>) {
      if (v.is_object()) {
        out.Members([&](const char* key, auto& member) {
          if (const nlohmann::json* m = base::FindMember(v, key)) {
            Read(*m, member, path.empty() ? std::string(key) : path + "." + key);
          }
        });
        return;
      }
    }
    // Reached when the kind did not fit; the member keeps the value it had, and a later mismatch
    // does not replace the first.
    if (!err_) {
      err_ = Error::New("json: cannot unmarshal " + kindOf(v) + " into field " + (path.empty() ? "(root)" : path) +
                        " of type " + typeName<T>());
    }
  }

 private:
  Error err_;
};

template <typename T>
void write(base::JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, MetadataObject>) {
    if (v.is_null()) {
      w.Null();
    } else {
      base::WriteJSONValue(w, v);  // keys ascending
    }
  } else if constexpr (IsList<T>::value) {
    if (!v) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& item : *v) write(w, item);
    w.EndArray();
  } else {
    // A member type that no branch covers stops the build here.
    static_assert(Record<T>);
    w.BeginObject();
    // Members() only hands out the members; nothing is changed.
    const_cast<T&>(v).Members([&](const char* key, const auto& member) {
      w.Key(key);
      write(w, member);
    });
    w.EndObject();
  }
}

// Azure sends a function's body as "body"; the editor reads it as "string",
// which is how the record writes it. A "string" member, when present, wins.
void readFunctionBodies(const nlohmann::json& doc, AzureLogAnalyticsMetadata& out, Decoder& d) {
  const nlohmann::json* functions = base::FindMember(doc, "functions");
  // Pairing the parsed array with the record's list by index works because Read adds one element
  // per array item.
  if (!functions || !functions->is_array() || !out.Functions) return;
  for (size_t i = 0; i < functions->size() && i < out.Functions->size(); ++i) {
    const nlohmann::json& fn = (*functions)[i];
    if (base::FindMember(fn, "string")) continue;
    if (const nlohmann::json* body = base::FindMember(fn, "body")) {
      d.Read(*body, (*out.Functions)[i].Body, "functions.body");
    }
  }
}

}  // namespace

Result<AzureLogAnalyticsMetadata> DecodeMetadata(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc) return Fail(doc.error());
  AzureLogAnalyticsMetadata out;
  Decoder d;
  // The root has an empty path: an answer that is a list fails with "cannot unmarshal array into
  // field (root) of type record".
  d.Read(*doc, out, "");
  readFunctionBodies(*doc, out, d);
  if (auto st = d.Result(); !st) return Fail(st.error());
  return out;
}

std::string EncodeMetadata(const AzureLogAnalyticsMetadata& metadata) {
  base::JsonWriter w;
  write(w, metadata);
  return w.Take();
}

}  // namespace kv::azmon::loganalytics
