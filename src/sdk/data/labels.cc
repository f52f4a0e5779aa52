/*
 * Renders label sets as display text and as JSON, and tests whether one set includes another. The
 * sorted map underneath fixes the order of pairs, so equal sets give equal text.
 */
#include "sdk/data/labels.h"

#include <nlohmann/json.hpp>

namespace kv::sdk::data {

std::string Labels::String() const {
  std::string out;
  for (const auto& [k, v] : *this) {
    // A non-empty `out` means a pair came before, since even an empty name and value add "=".
    if (!out.empty()) out += ", ";
    out.append(k).append("=").append(v);
  }
  return out;
}

// Extra pairs here do not matter: {a=1, b=2} contains {a=1} but not {a=2}. An empty `other` is
// always contained.
bool Labels::Contains(const Labels& other) const {
  for (const auto& [k, v] : other) {
    auto it = find(k);
    if (it == end() || it->second != v) return false;
  }
  return true;
}

void WriteJSON(base::JsonWriter& w, const Labels& labels) {
  w.BeginObject();
  for (const auto& [k, v] : labels) w.Key(k).String(v);
  w.EndObject();
}

std::string MarshalJSON(const Labels& labels) {
  base::JsonWriter w;
  WriteJSON(w, labels);
  return w.Take();
}

void AppendJSON(std::string& out, const Labels& labels) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out.push_back(',');
    first = false;
    base::AppendJSONString(out, k);
    out.push_back(':');
    base::AppendJSONString(out, v);
  }
  out.push_back('}');
}

void to_json(nlohmann::json& j, const Labels& labels) {
  // Makes an empty set come out as {} instead of whatever `j` held before.
  j = nlohmann::json::object();
  for (const auto& [k, v] : labels) j[k] = v;
}

}  // namespace kv::sdk::data
