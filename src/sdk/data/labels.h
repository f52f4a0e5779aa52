#pragma once
// Labels: the name/value pairs that identify the series a field belongs to.
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json_writer.h"

namespace kv::sdk::data {

class Labels : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  // "a=1, b=2": pairs in ascending order of name; empty for no pairs.
  std::string String() const;
  Labels Copy() const { return *this; }
  bool Equals(const Labels& other) const { return static_cast<const std::map<std::string, std::string>&>(*this) == other; }
  // True when every pair of `other` is in this map.
  bool Contains(const Labels& other) const;
};

// JSON object with members in ascending order of name.
void WriteJSON(base::JsonWriter& w, const Labels& labels);
std::string MarshalJSON(const Labels& labels);
// The same text appended to `out`, written where it stands.
void AppendJSON(std::string& out, const Labels& labels);
void to_json(nlohmann::json& j, const Labels& labels);

}  // namespace kv::sdk::data
