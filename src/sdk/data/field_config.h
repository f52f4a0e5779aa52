#pragma once
// Display settings of a field and their JSON form. Writers put members in
// the documented order and leave out empty ones; readers match keys without
// regard to case and ignore unknown keys (except inside thresholds).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "sdk/data/field_type.h"

namespace kv::sdk::data {

// A float whose JSON form is null for NaN and the infinities and otherwise
// the shortest %v text ("1e+06", "0.25"); null reads back as -Infinity.
using ConfFloat64 = double;
void WriteConfFloat64(base::JsonWriter& w, ConfFloat64 v);
Result<ConfFloat64> ReadConfFloat64(const nlohmann::json& j);

struct LinkTransformationConfig {
  std::string Type;
  std::string Field;
  std::string Expression;
  std::string MapValue;
};

struct TimeRange {
  Time From{};
  Time To{};
};

struct InternalDataLink {
  nlohmann::ordered_json Query;        // any JSON value; omitted when null
  std::string DatasourceUID;
  std::string DatasourceName;
  nlohmann::ordered_json PanelsState;  // any JSON value; omitted when null
  std::vector<LinkTransformationConfig> Transformations;
  std::optional<data::TimeRange> TimeRange;
};

struct DataLink {
  std::string Title;
  bool TargetBlank = false;
  std::string URL;
  std::optional<InternalDataLink> Internal;
};

struct Threshold {
  ConfFloat64 Value = 0;  // -Infinity for the base step
  std::string Color;
  std::string State;
};

struct ThresholdsConfig {
  std::string Mode;  // "absolute" or "percentage"
  std::vector<Threshold> Steps;
};

struct ValueMappingResult {
  std::string Text;
  std::string Color;
  int Index = 0;
};

// "value": maps value texts to results.
struct ValueMapper {
  std::map<std::string, ValueMappingResult> Options;
};
// "range": values in [From, To].
struct RangeValueMapper {
  std::optional<ConfFloat64> From;
  std::optional<ConfFloat64> To;
  ValueMappingResult Result;
};
// "special": "null", "nan", "null+nan", "true", "false", "empty".
struct SpecialValueMapper {
  std::string Match;
  ValueMappingResult Result;
};
using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;

struct EnumFieldConfig {
  std::vector<std::string> Text;  // always written
  std::vector<std::string> Color;
  std::vector<std::string> Icon;
  std::vector<std::string> Description;
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> Enum;
};

struct FieldConfig {
  std::string DisplayName;
  std::string DisplayNameFromDS;
  std::string Path;
  std::string Description;
  std::optional<bool> Filterable;
  std::optional<bool> Writeable;
  std::string Unit;
  std::optional<uint16_t> Decimals;
  std::optional<ConfFloat64> Min;
  std::optional<ConfFloat64> Max;
  double Interval = 0;
  ValueMappings Mappings;
  std::optional<ThresholdsConfig> Thresholds;
  nlohmann::json Color;  // object of any values; omitted when null or empty
  std::vector<DataLink> Links;
  std::string NoValue;
  std::optional<FieldTypeConfig> Type;
  nlohmann::json Custom;  // object of any values; omitted when null or empty

  FieldConfig& SetDecimals(uint16_t v) { Decimals = v; return *this; }
  FieldConfig& SetMin(ConfFloat64 v) { Min = v; return *this; }
  FieldConfig& SetMax(ConfFloat64 v) { Max = v; return *this; }
  FieldConfig& SetFilterable(bool v) { Filterable = v; return *this; }
};

// ---- JSON ------------------------------------------------------------------

void WriteJSON(base::JsonWriter& w, const FieldConfig& c);
// The members of a FieldConfig into an object that is already open.
void WriteFieldConfigMembers(base::JsonWriter& w, const FieldConfig& c);
void WriteJSON(base::JsonWriter& w, const DataLink& l);
void WriteJSON(base::JsonWriter& w, const ThresholdsConfig& t);
void WriteJSON(base::JsonWriter& w, const Threshold& t);
void WriteJSON(base::JsonWriter& w, const ValueMappings& m);
void WriteJSON(base::JsonWriter& w, const FieldTypeConfig& t);
std::string MarshalJSON(const FieldConfig& c);

// MarshalJSON of many configs in a row, such as the fields of the frames of
// one answer, with the same text: a "links" list equal to the previous one
// written, typically the portal link every series of a resource shares, is
// escaped once. It keeps its own copy of what that list's text was written
// from, so a frame may be freed once its config is written. Configs of plain
// members (names, unit, numbers, links) are written where their text stands,
// without the general writer's bookkeeping.
class FieldConfigMarshaller {
 public:
  // The links last written: their JSON, then (when none has an internal
  // part, which is never taken as equal) the texts it was written from.
  // Whether it serves rests on those texts alone, so any marshaller may take
  // over another's: the Arrow writer keeps one in its pooled memory and lends
  // it, so that its room outlives the answer.
  struct LinksCache {
    std::string text;
    size_t json_size = 0;
    size_t link_count = 0;
    bool valid = false;
  };

  std::string Marshal(const FieldConfig& c);
  // The same text appended to `out`.
  void Marshal(const FieldConfig& c, std::string& out);
  // The JSON array of `links`.
  std::string_view LinksJSON(const std::vector<DataLink>& links);
  LinksCache& Cache() { return cache_; }

 private:
  bool sameLinks(const std::vector<DataLink>& links) const;

  LinksCache cache_;
};

Status FromJSON(const nlohmann::json& j, FieldConfig* out);
Status FromJSON(const nlohmann::json& j, DataLink* out);
Status FromJSON(const nlohmann::json& j, ThresholdsConfig* out);
// Any member other than "value", "color" and "state" is refused.
Status FromJSON(const nlohmann::json& j, Threshold* out);
// An unknown "type": "unknown mapping type: %s".
Status FromJSON(const nlohmann::json& j, ValueMappings* out);
Status FromJSON(const nlohmann::json& j, FieldTypeConfig* out);

}  // namespace kv::sdk::data
