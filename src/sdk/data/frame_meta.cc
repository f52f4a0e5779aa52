/*
 * Turns frame metadata into JSON and back, and sorts frame type names into kinds. Writing goes
 * through WriteJSON on a JsonWriter, with a second path in AppendJSON that builds the same text
 * directly in the caller's string. Reading goes the other way: the FrameMeta reader hands each
 * stat and notice to its own FromJSON and stops at the first error. The key names are spelled out
 * separately in both writing paths and in the reader, so a change to one must be made in all
 * three.
 */
#include "sdk/data/frame_meta.h"

#include "base/format.h"
#include "sdk/data/json_read.h"

namespace kv::sdk::data {

namespace jr = jsonread;
using nlohmann::json;

// Matches whole names exactly, so "timeseries-wide" gives "timeseries" while a bare "timeseries"
// gives the empty text. The returned views point at string literals and stay valid after `type` is
// gone.
std::string_view FrameTypeKind(std::string_view type) {
  if (type == kFrameTypeTimeSeriesWide || type == kFrameTypeTimeSeriesLong ||
      type == kFrameTypeTimeSeriesMany || type == kFrameTypeTimeSeriesMulti) {
    return "timeseries";
  }
  if (type == kFrameTypeNumericWide || type == kFrameTypeNumericLong || type == kFrameTypeNumericMulti) {
    return "numeric";
  }
  if (type == kFrameTypeLogLines) return "logs";
  return "";
}

// Rests on the kind lookup, so a new type name becomes known as soon as FrameTypeKind returns a
// kind for it.
bool IsKnownFrameType(std::string_view type) { return !FrameTypeKind(type).empty(); }
bool IsTimeSeriesFrameType(std::string_view type) { return FrameTypeKind(type) == "timeseries"; }
bool IsNumericFrameType(std::string_view type) { return FrameTypeKind(type) == "numeric"; }

std::string_view NoticeSeverityString(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::kWarning: return "warning";
    case NoticeSeverity::kError: return "error";
    // Covers kInfo as well as any number outside the enum, so the result is always a name that
    // ParseNoticeSeverity accepts.
    default: return "info";
  }
}

Result<NoticeSeverity> ParseNoticeSeverity(std::string_view text) {
  if (text == "info") return NoticeSeverity::kInfo;
  if (text == "warning") return NoticeSeverity::kWarning;
  if (text == "error") return NoticeSeverity::kError;
  return Fail("unrecognized notice severity " + std::string(text));
}

// ---- writers ---------------------------------------------------------------------

void WriteJSON(base::JsonWriter& w, const Notice& n) {
  w.BeginObject();
  w.Key("severity").String(NoticeSeverityString(n.Severity));
  w.Key("text").String(n.Text);
  if (!n.Link.empty()) w.Key("link").String(n.Link);
  // The enum goes out as its number, so kError is written as 2; renumbering InspectType would
  // change the JSON.
  if (n.Inspect != InspectType::kNone) w.Key("inspect").Int(static_cast<int>(n.Inspect));
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const QueryStat& s) {
  w.BeginObject();
  // Adds the config members to the object already open here, so "value" stands beside them and not
  // in an outer record.
  WriteFieldConfigMembers(w, s);
  w.Key("value").Double(s.Value);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const FrameMeta& m) {
  w.BeginObject();
  if (!m.Type.empty()) w.Key("type").String(m.Type);
  // The one member written unconditionally: version 0.0 still gives [0,0]. AppendJSON relies on
  // this for its commas.
  w.Key("typeVersion").BeginArray().Uint(m.TypeVersion.Major).Uint(m.TypeVersion.Minor).EndArray();
  if (!m.Path.empty()) w.Key("path").String(m.Path);
  if (!m.PathSeparator.empty()) w.Key("pathSeparator").String(m.PathSeparator);
  if (m.Custom) {
    w.Key("custom");
    // The key is already out, so the record must write exactly one JSON value to keep the object
    // well formed.
    m.Custom->WriteJSON(w);
  }
  if (!m.Stats.empty()) {
    w.Key("stats").BeginArray();
    for (const auto& s : m.Stats) WriteJSON(w, s);
    w.EndArray();
  }
  if (!m.Notices.empty()) {
    w.Key("notices").BeginArray();
    for (const auto& n : m.Notices) WriteJSON(w, n);
    w.EndArray();
  }
  if (!m.Channel.empty()) w.Key("channel").String(m.Channel);
  // The JSON key has "Visualisation" with an s, unlike the C++ member; the reader looks for the
  // same spelling.
  if (!m.PreferredVisualization.empty()) w.Key("preferredVisualisationType").String(m.PreferredVisualization);
  if (!m.PreferredVisualizationPluginID.empty()) {
    w.Key("preferredVisualisationPluginId").String(m.PreferredVisualizationPluginID);
  }
  if (!m.ExecutedQueryString.empty()) w.Key("executedQueryString").String(m.ExecutedQueryString);
  if (!m.DataTopic.empty()) w.Key("dataTopic").String(m.DataTopic);
  if (!m.UniqueRowIDFields.empty()) {
    w.Key("uniqueRowIdFields").BeginArray();
    for (int i : m.UniqueRowIDFields) w.Int(i);
    w.EndArray();
  }
  w.EndObject();
}

std::string MarshalJSON(const FrameMeta& m) {
  base::JsonWriter w;
  WriteJSON(w, m);
  return w.Take();
}

// Must keep the member order and the omission rules of WriteJSON, since both paths stand for the
// same text. With Type "log-lines", version 0.1 and Channel "a" the direct path gives
// {"type":"log-lines","typeVersion":[0,1],"channel":"a"}.
void AppendJSON(std::string& out, const FrameMeta& m) {
  // These three parts hold nested records with writers of their own, so their presence sends the
  // whole record through JsonWriter.
  if (m.Custom || !m.Stats.empty() || !m.Notices.empty()) {
    base::JsonWriter w;
    WriteJSON(w, m);
    out.append(w.str());
    return;
  }
  // `key` is raw JSON text that brings its own quotes, colon and any leading comma; only `value`
  // is escaped. An empty value drops the key and its comma together.
  auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out.append(key);
    base::AppendJSONString(out, value);
  };
  out.push_back('{');
  if (!m.Type.empty()) {
    text("\"type\":", m.Type);
    // The comma can follow at once because typeVersion always comes next. Every later member then
    // starts with its own comma, so no "first member" flag is needed.
    out.push_back(',');
  }
  out.append("\"typeVersion\":[");
  base::AppendDecimal(out, uint64_t{m.TypeVersion.Major});
  out.push_back(',');
  base::AppendDecimal(out, uint64_t{m.TypeVersion.Minor});
  out.push_back(']');
  text(",\"path\":", m.Path);
  text(",\"pathSeparator\":", m.PathSeparator);
  text(",\"channel\":", m.Channel);
  text(",\"preferredVisualisationType\":", m.PreferredVisualization);
  text(",\"preferredVisualisationPluginId\":", m.PreferredVisualizationPluginID);
  text(",\"executedQueryString\":", m.ExecutedQueryString);
  text(",\"dataTopic\":", m.DataTopic);
  if (!m.UniqueRowIDFields.empty()) {
    out.append(",\"uniqueRowIdFields\":[");
    for (size_t i = 0; i < m.UniqueRowIDFields.size(); ++i) {
      if (i > 0) out.push_back(',');
      base::AppendDecimal(out, int64_t{m.UniqueRowIDFields[i]});
    }
    out.push_back(']');
  }
  out.push_back('}');
}

std::string MarshalJSON(const Notice& n) {
  base::JsonWriter w;
  WriteJSON(w, n);
  return w.Take();
}

// ---- readers -----------------------------------------------------------------------

Status FromJSON(const json& j, Notice* out) {
  if (auto s = jr::requireObject(j, "notices"); !s) return s;
  if (const auto* m = jr::member(j, "severity")) {
    // A severity that is not a string is passed on as its JSON text, so the number 2 fails with
    // "unrecognized notice severity 2" where get<std::string> would throw.
    auto sev = ParseNoticeSeverity(m->is_string() ? m->get<std::string>() : m->dump());
    if (!sev) return Fail(sev.error());
    out->Severity = *sev;
  }
  if (auto s = jr::str(j, "text", &out->Text); !s) return s;
  if (auto s = jr::str(j, "link", &out->Link); !s) return s;
  // Read into a plain int first, as the enum member cannot be filled through an int pointer.
  int inspect = 0;
  if (auto s = jr::integer(j, "inspect", &inspect); !s) return s;
  out->Inspect = static_cast<InspectType>(inspect);
  return {};
}

Status FromJSON(const json& j, QueryStat* out) {
  // The cast selects the FieldConfig overload; without it the call would pick this same function
  // and recurse without end.
  if (auto s = FromJSON(j, static_cast<FieldConfig*>(out)); !s) return s;
  return jr::number(j, "value", &out->Value);
}

// Members are stored as they are read, so after an error `out` may be partly filled. Stats,
// notices and row ID fields are appended to what `out` already holds, so pass a fresh FrameMeta to
// get just the document's entries.
Status FromJSON(const json& j, FrameMeta* out) {
  if (auto s = jr::requireObject(j, "meta"); !s) return s;
  if (auto s = jr::str(j, "type", &out->Type); !s) return s;
  if (const auto* m = jr::member(j, "typeVersion")) {
    // The size is tested before the elements are indexed. For parsed text, [0,1] passes, while
    // [0,-1], [0.5,1] and [1] are type errors.
    if (!m->is_array() || m->size() != 2 || !(*m)[0].is_number_unsigned() || !(*m)[1].is_number_unsigned()) {
      return Fail(jr::typeError("typeVersion", "FrameTypeVersion", *m));
    }
    out->TypeVersion = {(*m)[0].get<uint32_t>(), (*m)[1].get<uint32_t>()};
  }
  if (auto s = jr::str(j, "path", &out->Path); !s) return s;
  if (auto s = jr::str(j, "pathSeparator", &out->PathSeparator); !s) return s;
  if (const auto* m = jr::member(j, "custom")) {
    // JSONCustomMeta holds an ordered_json, a different type from `j`, so the value is carried
    // over by printing and parsing it again.
    out->Custom = std::make_shared<JSONCustomMeta>(nlohmann::ordered_json::parse(m->dump()));
  }
  if (const auto* m = jr::member(j, "stats")) {
    if (!m->is_array()) return Fail(jr::typeError("stats", "array", *m));
    for (const auto& e : *m) {
      QueryStat st;
      if (auto s = FromJSON(e, &st); !s) return s;
      out->Stats.push_back(std::move(st));
    }
  }
  if (const auto* m = jr::member(j, "notices")) {
    if (!m->is_array()) return Fail(jr::typeError("notices", "array", *m));
    for (const auto& e : *m) {
      Notice n;
      if (auto s = FromJSON(e, &n); !s) return s;
      out->Notices.push_back(std::move(n));
    }
  }
  if (auto s = jr::str(j, "channel", &out->Channel); !s) return s;
  if (auto s = jr::str(j, "preferredVisualisationType", &out->PreferredVisualization); !s) return s;
  if (auto s = jr::str(j, "preferredVisualisationPluginId", &out->PreferredVisualizationPluginID); !s) return s;
  if (auto s = jr::str(j, "executedQueryString", &out->ExecutedQueryString); !s) return s;
  if (auto s = jr::str(j, "dataTopic", &out->DataTopic); !s) return s;
  if (const auto* m = jr::member(j, "uniqueRowIdFields")) {
    if (!m->is_array()) return Fail(jr::typeError("uniqueRowIdFields", "[]int", *m));
    for (const auto& e : *m) {
      // One element that is not an integer fails the whole list, and the error is built from the
      // array rather than the element.
      if (!e.is_number_integer()) return Fail(jr::typeError("uniqueRowIdFields", "[]int", *m));
      out->UniqueRowIDFields.push_back(e.get<int>());
    }
  }
  return {};
}

}  // namespace kv::sdk::data
