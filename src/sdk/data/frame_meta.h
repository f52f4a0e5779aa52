#pragma once
// Frame-level metadata: the frame type and version, notices, statistics and
// the service's own "custom" record, with their JSON forms.
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "sdk/data/field_config.h"

namespace kv::sdk::data {

// ---- frame types ---------------------------------------------------------------

using FrameType = std::string;
inline constexpr std::string_view kFrameTypeTimeSeriesWide = "timeseries-wide";
inline constexpr std::string_view kFrameTypeTimeSeriesLong = "timeseries-long";
inline constexpr std::string_view kFrameTypeTimeSeriesMany = "timeseries-many";
inline constexpr std::string_view kFrameTypeTimeSeriesMulti = "timeseries-multi";
inline constexpr std::string_view kFrameTypeNumericWide = "numeric-wide";
inline constexpr std::string_view kFrameTypeNumericLong = "numeric-long";
inline constexpr std::string_view kFrameTypeNumericMulti = "numeric-multi";
inline constexpr std::string_view kFrameTypeLogLines = "log-lines";

// "timeseries", "numeric", "logs", or empty for any other text.
std::string_view FrameTypeKind(std::string_view type);
bool IsKnownFrameType(std::string_view type);
bool IsTimeSeriesFrameType(std::string_view type);
bool IsNumericFrameType(std::string_view type);

struct FrameTypeVersion {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  auto operator<=>(const FrameTypeVersion&) const = default;
  bool IsZero() const { return Major == 0 && Minor == 0; }
  std::string String() const { return std::to_string(Major) + "." + std::to_string(Minor); }
};

// ---- notices and statistics -------------------------------------------------------

enum class NoticeSeverity { kInfo = 0, kWarning = 1, kError = 2 };
std::string_view NoticeSeverityString(NoticeSeverity s);  // "info", "warning", "error"
// Other names: "unrecognized notice severity %v".
Result<NoticeSeverity> ParseNoticeSeverity(std::string_view text);

enum class InspectType { kNone = 0, kMeta = 1, kError = 2, kData = 3, kStats = 4 };

struct Notice {
  NoticeSeverity Severity = NoticeSeverity::kInfo;
  std::string Text;
  std::string Link;
  InspectType Inspect = InspectType::kNone;
};

// The members of a FieldConfig followed by "value".
struct QueryStat : FieldConfig {
  double Value = 0;
};

// ---- the custom record -------------------------------------------------------------

// A service's own metadata record, written under "custom".
class CustomMeta {
 public:
  virtual ~CustomMeta() = default;
  virtual void WriteJSON(base::JsonWriter& w) const = 0;
};

// A custom record given as a JSON document (members in the document's order).
class JSONCustomMeta : public CustomMeta {
 public:
  explicit JSONCustomMeta(nlohmann::ordered_json doc) : Doc(std::move(doc)) {}
  void WriteJSON(base::JsonWriter& w) const override { base::WriteJSONValue(w, Doc); }
  nlohmann::ordered_json Doc;
};

// ---- FrameMeta -------------------------------------------------------------------------

using VisType = std::string;
inline constexpr std::string_view kVisTypeGraph = "graph";
inline constexpr std::string_view kVisTypeTable = "table";
inline constexpr std::string_view kVisTypeLogs = "logs";
inline constexpr std::string_view kVisTypeTrace = "trace";
inline constexpr std::string_view kVisTypeNodeGraph = "nodeGraph";
inline constexpr std::string_view kVisTypeFlameGraph = "flamegraph";

using DataTopic = std::string;

struct FrameMeta {
  FrameType Type;
  FrameTypeVersion TypeVersion;
  std::string Path;
  std::string PathSeparator;
  std::shared_ptr<CustomMeta> Custom;
  std::vector<QueryStat> Stats;
  std::vector<Notice> Notices;
  std::string Channel;
  VisType PreferredVisualization;
  std::string PreferredVisualizationPluginID;
  std::string ExecutedQueryString;
  data::DataTopic DataTopic;
  std::vector<int> UniqueRowIDFields;
};

// ---- JSON ----------------------------------------------------------------------------

void WriteJSON(base::JsonWriter& w, const Notice& n);
void WriteJSON(base::JsonWriter& w, const QueryStat& s);
void WriteJSON(base::JsonWriter& w, const FrameMeta& m);
std::string MarshalJSON(const FrameMeta& m);
// The same text appended to `out`; a record of plain members (no custom
// part, stats or notices) is written where its text stands.
void AppendJSON(std::string& out, const FrameMeta& m);
std::string MarshalJSON(const Notice& n);

Status FromJSON(const nlohmann::json& j, Notice* out);
Status FromJSON(const nlohmann::json& j, QueryStat* out);
// "custom" is read as a JSONCustomMeta.
Status FromJSON(const nlohmann::json& j, FrameMeta* out);

}  // namespace kv::sdk::data
