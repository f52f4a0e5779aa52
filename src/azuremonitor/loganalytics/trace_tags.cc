#include "azuremonitor/loganalytics/trace_tags.h"

#include <nlohmann/json.hpp>

#include "base/json_nesting.h"
#include "base/json_writer.h"

namespace kv::azmon::loganalytics {

namespace {

// Writes a decoded value as the trace views expect it: objects with sorted
// keys (nlohmann::json keeps them so) and every number as a float64. It
// recurses per level: ConvertTraceTags only hands it bounded values.
void writeValue(base::JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [k, item] : v.items()) {
        w.Key(k);
        writeValue(w, item);
      }
      w.EndObject();
      return;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) writeValue(w, item);
      w.EndArray();
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.
      w.Double(v.get<double>());
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    default:
      w.Null();
  }
}

// The caller has already let null and objects through, so of the parsed kinds only numbers reach
// the default.
std::string goKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    default: return "number";
  }
}

}  // namespace

Result<std::string> ConvertTraceTags(std::string_view text) {
  // The cell is the service's text, read here as JSON: held to the same
  // nesting limit as the answers themselves before anything walks it.
  if (auto st = base::CheckJSONTextNesting(text); !st) return Fail(st.error());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("failed to unmarshal trace tags: ") + e.what());
  }
  if (!doc.is_null() && !doc.is_object()) {
    return Fail("failed to unmarshal trace tags: json: cannot unmarshal " + goKind(doc) +
                " into Go value of type map[string]interface {}");
  }
  base::JsonWriter w;
  w.BeginArray();
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
      w.BeginObject().Key("value");
      writeValue(w, value);
      w.Key("key").String(key).EndObject();
    }
  }
  w.EndArray();
  return w.Take();
}

}  // namespace kv::azmon::loganalytics
