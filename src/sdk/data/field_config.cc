/*
 * Turns a field's display configuration into JSON and back. One set of functions writes through a
 * JsonWriter, and FieldConfigMarshaller gives the same members in the same order but keeps the
 * text of the last links it wrote, so that a run of fields with equal links escapes them once. For
 * a config without nested settings it appends straight to the output string instead. The FromJSON
 * readers go the other way, member by member, and stop at the first failure, with the members read
 * so far left in the target.
 */
#include "sdk/data/field_config.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "sdk/data/json_read.h"

namespace kv::sdk::data {

namespace jr = jsonread;
using nlohmann::json;

// ---- ConfFloat64 -------------------------------------------------------------

void WriteConfFloat64(base::JsonWriter& w, ConfFloat64 v) {
  // JSON numbers cannot express NaN or an infinity, so null stands for them.
  if (std::isnan(v) || std::isinf(v)) {
    w.Null();
  } else {
    w.Raw(base::FormatFloat(v));
  }
}

// Null reads as minus infinity, the counterpart of the null WriteConfFloat64 writes. The three
// values written as null are not told apart on the way back: each of them returns as minus
// infinity.
Result<ConfFloat64> ReadConfFloat64(const json& j) {
  if (j.is_null()) return -std::numeric_limits<double>::infinity();
  if (!j.is_number()) return Fail(jr::typeError("ConfFloat64", "float64", j));
  return j.get<double>();
}

namespace {

// Leaves *out as it was when no member is found, so the caller's optional stays unset and the
// writers then omit the key.
Status optConf(const json& obj, std::string_view key, std::optional<ConfFloat64>* out) {
  if (const auto* m = jr::member(obj, key)) {
    auto v = ReadConfFloat64(*m);
    if (!v) return Fail(v.error());
    *out = *v;
  }
  return {};
}

// Null and {} count as unset, while an empty array, a number or a string does not and is written
// out.
bool emptyObject(const json& j) { return j.is_null() || (j.is_object() && j.empty()); }

// ---- writers -------------------------------------------------------------------

void writeMappingResult(base::JsonWriter& w, const ValueMappingResult& r) {
  w.BeginObject();
  if (!r.Text.empty()) w.Key("text").String(r.Text);
  if (!r.Color.empty()) w.Key("color").String(r.Color);
  // An index of 0 is treated as unset, like an empty text, so a result with nothing set is written
  // as {}.
  if (r.Index != 0) w.Key("index").Int(r.Index);
  w.EndObject();
}

void writeTimeRange(base::JsonWriter& w, const TimeRange& r) {
  w.BeginObject();
  w.Key("from").String(base::FormatRFC3339UTC(r.From, -1));
  w.Key("to").String(base::FormatRFC3339UTC(r.To, -1));
  w.EndObject();
}

void writeInternal(base::JsonWriter& w, const InternalDataLink& l) {
  w.BeginObject();
  // Only null is left out here: an empty object as query or panels state is still written, unlike
  // the color and custom settings of a field, which go through emptyObject.
  if (!l.Query.is_null()) {
    w.Key("query");
    base::WriteJSONValue(w, l.Query);
  }
  if (!l.DatasourceUID.empty()) w.Key("datasourceUid").String(l.DatasourceUID);
  if (!l.DatasourceName.empty()) w.Key("datasourceName").String(l.DatasourceName);
  if (!l.PanelsState.is_null()) {
    w.Key("panelsState");
    base::WriteJSONValue(w, l.PanelsState);
  }
  if (!l.Transformations.empty()) {
    w.Key("transformations").BeginArray();
    for (const auto& t : l.Transformations) {
      w.BeginObject();
      if (!t.Type.empty()) w.Key("type").String(t.Type);
      if (!t.Field.empty()) w.Key("field").String(t.Field);
      if (!t.Expression.empty()) w.Key("expression").String(t.Expression);
      if (!t.MapValue.empty()) w.Key("mapValue").String(t.MapValue);
      w.EndObject();
    }
    w.EndArray();
  }
  // An unset range leaves the key out, but a range that is set carries both ends, whatever they
  // hold.
  if (l.TimeRange) {
    w.Key("timeRange");
    writeTimeRange(w, *l.TimeRange);
  }
  w.EndObject();
}

void writeStrings(base::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const DataLink& l) {
  w.BeginObject();
  if (!l.Title.empty()) w.Key("title").String(l.Title);
  if (l.TargetBlank) w.Key("targetBlank").Bool(true);
  if (!l.URL.empty()) w.Key("url").String(l.URL);
  if (l.Internal) {
    w.Key("internal");
    writeInternal(w, *l.Internal);
  }
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const Threshold& t) {
  w.BeginObject();
  // The value is written even when it is not finite. A base step at minus infinity becomes
  // "value":null, which FromJSON turns into minus infinity again.
  w.Key("value");
  WriteConfFloat64(w, t.Value);
  if (!t.Color.empty()) w.Key("color").String(t.Color);
  if (!t.State.empty()) w.Key("state").String(t.State);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ThresholdsConfig& t) {
  w.BeginObject();
  // Mode and steps are written even when empty, so a config without steps still gives "steps":[].
  w.Key("mode").String(t.Mode);
  w.Key("steps").BeginArray();
  for (const auto& s : t.Steps) WriteJSON(w, s);
  w.EndArray();
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ValueMappings& m) {
  w.BeginArray();
  for (const auto& mapping : m) {
    w.BeginObject();
    // Each alternative writes its own "type" word, and FromJSON picks the alternative by that same
    // word, so both places have to change together. The last branch takes whatever is neither a
    // value nor a range mapper; a further alternative needs a branch of its own above it.
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, ValueMapper>) {
            w.Key("type").String("value");
            w.Key("options").BeginObject();
            for (const auto& [value, result] : x.Options) {
              w.Key(value);
              writeMappingResult(w, result);
            }
            w.EndObject();
          } else if constexpr (std::is_same_v<T, RangeValueMapper>) {
            w.Key("type").String("range");
            w.Key("options").BeginObject();
            // An absent bound and an infinite one differ in the text: the first has no key, the
            // second is written as null.
            if (x.From) {
              w.Key("from");
              WriteConfFloat64(w, *x.From);
            }
            if (x.To) {
              w.Key("to");
              WriteConfFloat64(w, *x.To);
            }
            w.Key("result");
            writeMappingResult(w, x.Result);
            w.EndObject();
          } else {
            w.Key("type").String("special");
            w.Key("options").BeginObject();
            w.Key("match").String(x.Match);
            w.Key("result");
            writeMappingResult(w, x.Result);
            w.EndObject();
          }
        },
        mapping);
    w.EndObject();
  }
  w.EndArray();
}

void WriteJSON(base::JsonWriter& w, const FieldTypeConfig& t) {
  w.BeginObject();
  // Without an enum the result is {}. With one, "text" is written even when its list is empty,
  // while the three other lists are left out when empty.
  if (t.Enum) {
    w.Key("enum").BeginObject();
    w.Key("text");
    writeStrings(w, t.Enum->Text);
    if (!t.Enum->Color.empty()) {
      w.Key("color");
      writeStrings(w, t.Enum->Color);
    }
    if (!t.Enum->Icon.empty()) {
      w.Key("icon");
      writeStrings(w, t.Enum->Icon);
    }
    if (!t.Enum->Description.empty()) {
      w.Key("description");
      writeStrings(w, t.Enum->Description);
    }
    w.EndObject();
  }
  w.EndObject();
}

namespace {

void writeLinks(base::JsonWriter& w, const std::vector<DataLink>& links) {
  w.BeginArray();
  for (const auto& l : links) WriteJSON(w, l);
  w.EndArray();
}

// `links_json` (optional) is the links already written.
void writeMembers(base::JsonWriter& w, const FieldConfig& c, const std::string_view* links_json) {
  // The order of members here is repeated by hand in FieldConfigMarshaller::Marshal. A member
  // added here must be added there too, or be tested in plainMembers so that configs using it come
  // this way; otherwise the marshaller drops it.
  if (!c.DisplayName.empty()) w.Key("displayName").String(c.DisplayName);
  if (!c.DisplayNameFromDS.empty()) w.Key("displayNameFromDS").String(c.DisplayNameFromDS);
  if (!c.Path.empty()) w.Key("path").String(c.Path);
  if (!c.Description.empty()) w.Key("description").String(c.Description);
  // The optional, not its value, decides: an explicit false is written. The same holds for
  // writeable, and for decimals, where 0 is a real setting.
  if (c.Filterable) w.Key("filterable").Bool(*c.Filterable);
  if (c.Writeable) w.Key("writeable").Bool(*c.Writeable);
  if (!c.Unit.empty()) w.Key("unit").String(c.Unit);
  if (c.Decimals) w.Key("decimals").Uint(*c.Decimals);
  if (c.Min) {
    w.Key("min");
    WriteConfFloat64(w, *c.Min);
  }
  if (c.Max) {
    w.Key("max");
    WriteConfFloat64(w, *c.Max);
  }
  if (c.Interval != 0) w.Key("interval").Double(c.Interval);
  if (!c.Mappings.empty()) {
    w.Key("mappings");
    WriteJSON(w, c.Mappings);
  }
  if (c.Thresholds) {
    w.Key("thresholds");
    WriteJSON(w, *c.Thresholds);
  }
  if (!emptyObject(c.Color)) {
    w.Key("color");
    base::WriteJSONValue(w, c.Color);
  }
  if (!c.Links.empty()) {
    w.Key("links");
    if (links_json) {
      // Raw puts the text in unescaped, so it must already be a complete JSON array.
      w.Raw(*links_json);
    } else {
      writeLinks(w, c.Links);
    }
  }
  if (!c.NoValue.empty()) w.Key("noValue").String(c.NoValue);
  if (c.Type) {
    w.Key("type");
    WriteJSON(w, *c.Type);
  }
  if (!emptyObject(c.Custom)) {
    w.Key("custom");
    base::WriteJSONValue(w, c.Custom);
  }
}

}  // namespace

// Writes no braces: the caller must have opened an object, and may add members of its own before
// closing it. The null pointer makes the links be written afresh, as there is no cache here.
void WriteFieldConfigMembers(base::JsonWriter& w, const FieldConfig& c) { writeMembers(w, c, nullptr); }

void WriteJSON(base::JsonWriter& w, const FieldConfig& c) {
  w.BeginObject();
  WriteFieldConfigMembers(w, c);
  w.EndObject();
}

std::string MarshalJSON(const FieldConfig& c) {
  base::JsonWriter w;
  WriteJSON(w, c);
  return w.Take();
}

namespace {

// Whether every member is written by the plain writer below: no value
// mappings, thresholds, color, type or custom settings.
bool plainMembers(const FieldConfig& c) {
  // Links are not tested, because both paths of Marshal receive them as finished text. Color and
  // custom use the emptyObject test of the writer, so a config with {} for either still counts as
  // plain.
  return c.Mappings.empty() && !c.Thresholds && emptyObject(c.Color) && !c.Type && emptyObject(c.Custom);
}

// The members below are each written after a comma: the object's first
// comma becomes its opening brace.
void closeObject(std::string& out, size_t at) {
  // `at` must be the length of `out` before the first member. With out = "x" and at = 1, appending
  // ,"title":"A" and closing gives x{"title":"A"}; with nothing appended the length is still 1 and
  // the result is x{}.
  if (out.size() == at) {
    out.append("{}");
  } else {
    out[at] = '{';
    out.push_back('}');
  }
}

void appendText(std::string& out, std::string_view key, const std::string& value) {
  // Empty texts are skipped together with their key, as in the JsonWriter path. The key is
  // appended unescaped and has to bring its leading comma, quotes and colon.
  if (value.empty()) return;
  out.append(key);
  base::AppendJSONString(out, value);
}

void appendConfFloat(std::string& out, std::string_view key, ConfFloat64 v) {
  out.append(key);
  // Keeps to the rule of WriteConfFloat64, so that min and max come out alike on both paths.
  if (std::isnan(v) || std::isinf(v)) {
    out.append("null");
  } else {
    out.append(base::FormatFloat(v));
  }
}

// A link without an internal part, as WriteJSON writes it.
void appendLink(std::string& out, const DataLink& l) {
  // Taken before any member is added, since closeObject replaces the character at this position.
  const size_t at = out.size();
  appendText(out, ",\"title\":", l.Title);
  if (l.TargetBlank) out.append(",\"targetBlank\":true");
  appendText(out, ",\"url\":", l.URL);
  closeObject(out, at);
}

// Decides whether a list may be cached: appendLink and appendSource leave the internal part out,
// so a list with one has to go through writeLinks and is never compared.
bool anyInternal(const std::vector<DataLink>& links) {
  return std::any_of(links.begin(), links.end(), [](const DataLink& l) { return l.Internal.has_value(); });
}

// What a link's text is written from, as the marshaller keeps it: the
// target flag, then each text after its length.
void appendSource(std::string& out, const DataLink& l) {
  // The lengths keep neighbouring texts apart: title "ab" with URL "c" differs from "a" with "bc".
  // For a blank target, title "A" and URL "/x", an 8-byte size_t gives 1 + 8 + 1 + 8 + 2 = 20
  // bytes. The length is in the machine's own layout, which is enough as it is only read back from
  // the same object's memory.
  out.push_back(l.TargetBlank ? '1' : '0');
  for (const std::string* t : {&l.Title, &l.URL}) {
    const size_t n = t->size();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(*t);
  }
}

// Reads back one text appendSource wrote, if it is `want`.
bool takeSource(std::string_view& source, std::string_view want) {
  size_t n = 0;
  // Checked first, so that the subtraction below cannot wrap around. The length is copied out with
  // memcpy because it may start at any byte offset.
  if (source.size() < sizeof n) return false;
  std::memcpy(&n, source.data(), sizeof n);
  // On a mismatch `source` stays where it was; it moves past the length and the text only when
  // they match.
  if (n != want.size() || source.size() - sizeof n < n || source.substr(sizeof n, n) != want) return false;
  source.remove_prefix(sizeof n + n);
  return true;
}

}  // namespace

// Gives the object alone, while the overload below appends it to text the caller already has. Both
// share the links cache.
std::string FieldConfigMarshaller::Marshal(const FieldConfig& c) {
  std::string out;
  Marshal(c, out);
  return out;
}

void FieldConfigMarshaller::Marshal(const FieldConfig& c, std::string& out) {
  // The links, often the bulk of the text, are known first: room for them
  // spares regrowing the text around them. They are looked up once.
  std::string_view links;
  // The view points into the cache and holds until LinksJSON is next called with other links, so
  // it is used up within this call. With no links the cache is left alone and keeps the previous
  // list for the next field.
  if (!c.Links.empty()) links = LinksJSON(c.Links);
  // Nested settings take the general writer, which builds the object in its own buffer before it
  // is appended to `out`. The links still come from the cache.
  if (!plainMembers(c)) {
    base::JsonWriter w(256 + links.size());
    w.BeginObject();
    writeMembers(w, c, &links);
    w.EndObject();
    out.append(w.str());
    return;
  }
  out.reserve(out.size() + 256 + links.size());
  // `out` may already hold text, so the opening brace belongs here and not at position 0.
  const size_t at = out.size();
  appendText(out, ",\"displayName\":", c.DisplayName);
  appendText(out, ",\"displayNameFromDS\":", c.DisplayNameFromDS);
  appendText(out, ",\"path\":", c.Path);
  appendText(out, ",\"description\":", c.Description);
  if (c.Filterable) out.append(*c.Filterable ? ",\"filterable\":true" : ",\"filterable\":false");
  if (c.Writeable) out.append(*c.Writeable ? ",\"writeable\":true" : ",\"writeable\":false");
  appendText(out, ",\"unit\":", c.Unit);
  if (c.Decimals) {
    out.append(",\"decimals\":");
    base::AppendDecimal(out, static_cast<uint64_t>(*c.Decimals));
  }
  if (c.Min) appendConfFloat(out, ",\"min\":", *c.Min);
  if (c.Max) appendConfFloat(out, ",\"max\":", *c.Max);
  // NaN compares unequal to 0, so it enters this branch as well and is written as null.
  if (c.Interval != 0) {
    out.append(",\"interval\":");
    out.append(std::isnan(c.Interval) || std::isinf(c.Interval) ? std::string("null")
                                                                 : base::FormatJSONFloat(c.Interval));
  }
  // The view is copied in as it is, already escaped and with its brackets.
  if (!c.Links.empty()) out.append(",\"links\":").append(links);
  appendText(out, ",\"noValue\":", c.NoValue);
  closeObject(out, at);
}

// Compares by content, not by address, so equal lists owned by different configs match, and the
// config whose links were cached may be gone by now.
bool FieldConfigMarshaller::sameLinks(const std::vector<DataLink>& links) const {
  if (!cache_.valid || links.size() != cache_.link_count) return false;
  // The cached text holds the JSON first and the sources after it; the comparison walks only the
  // second part.
  std::string_view source = std::string_view(cache_.text).substr(cache_.json_size);
  for (const DataLink& l : links) {
    // A link with an internal part can never match, as the sources do not record one. The test for
    // an empty source comes before its first character is read.
    if (l.Internal || source.empty() || source[0] != (l.TargetBlank ? '1' : '0')) return false;
    source.remove_prefix(1);
    if (!takeSource(source, l.Title) || !takeSource(source, l.URL)) return false;
  }
  // Bytes left over would belong to links that the given list does not have.
  return source.empty();
}

// Returns a view into cache_.text, which a later call with different links overwrites. The cache
// changes without a lock, so one marshaller serves one thread at a time.
std::string_view FieldConfigMarshaller::LinksJSON(const std::vector<DataLink>& links) {
  LinksCache& c = cache_;
  if (!sameLinks(links)) {
    c.text.clear();
    // A list with an internal link never compares equal: nothing to keep.
    c.valid = !anyInternal(links);
    if (c.valid) {
      size_t room = 16;
      // Each text is stored twice, escaped in the JSON and plain in the source, hence the factor
      // 2. One link with a 10-byte title and a 40-byte URL gives 16 + 64 + 100 = 180. It is only
      // an estimate: when escaping needs more, the string grows.
      for (const auto& l : links) room += 64 + 2 * (l.Title.size() + l.URL.size());
      c.text.reserve(room);
      c.text.push_back('[');
      for (size_t i = 0; i < links.size(); ++i) {
        if (i > 0) c.text.push_back(',');
        appendLink(c.text, links[i]);
      }
      c.text.push_back(']');
      // Must be taken before the sources are added: it marks where the JSON ends and where
      // sameLinks starts to compare.
      c.json_size = c.text.size();
      for (const auto& l : links) appendSource(c.text, l);
    } else {
      base::JsonWriter w;
      writeLinks(w, links);
      c.text = w.Take();
      // No sources follow here, so the whole text is JSON. With `valid` false the next call writes
      // its list again, even if it is the same one.
      c.json_size = c.text.size();
    }
    c.link_count = links.size();
  }
  return std::string_view(c.text).substr(0, c.json_size);
}

// ---- readers -------------------------------------------------------------------

namespace {

Status readMappingResult(const json& j, ValueMappingResult* out) {
  if (auto s = jr::requireObject(j, "result"); !s) return s;
  if (auto s = jr::str(j, "text", &out->Text); !s) return s;
  if (auto s = jr::str(j, "color", &out->Color); !s) return s;
  return jr::integer(j, "index", &out->Index);
}

Status readTimeRange(const json& j, TimeRange* out) {
  if (auto s = jr::requireObject(j, "timeRange"); !s) return s;
  // Both ends follow the same rule: an empty text leaves the end as the caller set it, and any
  // other text has to parse as RFC 3339.
  for (auto [key, target] : {std::pair{"from", &out->From}, std::pair{"to", &out->To}}) {
    std::string text;
    if (auto s = jr::str(j, key, &text); !s) return s;
    if (!text.empty() && !base::ParseRFC3339(text, target)) {
      return Fail("parsing time " + base::Quote(text) + " as RFC 3339");
    }
  }
  return {};
}

Status readInternal(const json& j, InternalDataLink* out) {
  if (auto s = jr::requireObject(j, "internal"); !s) return s;
  // The value passes through its text to get from one JSON type to the other. nlohmann::json keeps
  // object keys sorted, so the ordered copy has them in sorted order, not in that of the incoming
  // document.
  if (const auto* m = jr::member(j, "query")) out->Query = nlohmann::ordered_json::parse(m->dump());
  if (auto s = jr::str(j, "datasourceUid", &out->DatasourceUID); !s) return s;
  if (auto s = jr::str(j, "datasourceName", &out->DatasourceName); !s) return s;
  if (const auto* m = jr::member(j, "panelsState")) out->PanelsState = nlohmann::ordered_json::parse(m->dump());
  if (const auto* m = jr::member(j, "transformations")) {
    if (!m->is_array()) return Fail(jr::typeError("transformations", "array", *m));
    for (const auto& t : *m) {
      if (auto s = jr::requireObject(t, "transformations"); !s) return s;
      LinkTransformationConfig c;
      if (auto s = jr::str(t, "type", &c.Type); !s) return s;
      if (auto s = jr::str(t, "field", &c.Field); !s) return s;
      if (auto s = jr::str(t, "expression", &c.Expression); !s) return s;
      if (auto s = jr::str(t, "mapValue", &c.MapValue); !s) return s;
      out->Transformations.push_back(std::move(c));
    }
  }
  if (const auto* m = jr::member(j, "timeRange")) {
    // Read into a local first, so the optional is set only once both ends have been read.
    TimeRange r;
    if (auto s = readTimeRange(*m, &r); !s) return s;
    out->TimeRange = r;
  }
  return {};
}

}  // namespace

Status FromJSON(const json& j, DataLink* out) {
  if (auto s = jr::requireObject(j, "links"); !s) return s;
  if (auto s = jr::str(j, "title", &out->Title); !s) return s;
  if (auto s = jr::boolean(j, "targetBlank", &out->TargetBlank); !s) return s;
  if (auto s = jr::str(j, "url", &out->URL); !s) return s;
  if (const auto* m = jr::member(j, "internal")) {
    // The link gets its internal part only when all of it could be read.
    InternalDataLink l;
    if (auto s = readInternal(*m, &l); !s) return s;
    out->Internal = std::move(l);
  }
  return {};
}

Status FromJSON(const json& j, Threshold* out) {
  if (auto s = jr::requireObject(j, "steps"); !s) return s;
  // Unlike the other readers here, this one rejects keys it does not know. The comparison ignores
  // case, so "Value" passes and "val" fails.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (!base::EqualFold(k, "value") && !base::EqualFold(k, "color") && !base::EqualFold(k, "state")) {
      return Fail("json: unknown field " + base::Quote(k));
    }
  }
  // A step without a value starts at minus infinity, the same as one with null: {"color":"green"}
  // reads as a base step that lies below every finite number.
  out->Value = -std::numeric_limits<double>::infinity();
  if (const auto* m = base::FindMember(j, "value")) {
    auto v = ReadConfFloat64(*m);
    if (!v) return Fail(v.error());
    out->Value = *v;
  }
  if (auto s = jr::str(j, "color", &out->Color); !s) return s;
  return jr::str(j, "state", &out->State);
}

Status FromJSON(const json& j, ThresholdsConfig* out) {
  if (auto s = jr::requireObject(j, "thresholds"); !s) return s;
  if (auto s = jr::str(j, "mode", &out->Mode); !s) return s;
  if (const auto* m = jr::member(j, "steps")) {
    if (!m->is_array()) return Fail(jr::typeError("steps", "array", *m));
    // Cleared only when steps are given, so they replace earlier ones; without the key, what *out
    // held stays.
    out->Steps.clear();
    for (const auto& e : *m) {
      Threshold t;
      if (auto s = FromJSON(e, &t); !s) return s;
      out->Steps.push_back(std::move(t));
    }
  }
  return {};
}

Status FromJSON(const json& j, ValueMappings* out) {
  if (!j.is_array()) return Fail(jr::typeError("mappings", "array", j));
  // The new list replaces the old one. If an entry fails, those before it remain, along with a
  // last one that may be only partly filled.
  out->clear();
  for (const auto& e : j) {
    if (auto s = jr::requireObject(e, "mappings"); !s) return s;
    std::string type;
    if (auto s = jr::str(e, "type", &type); !s) return s;
    // Static because `opts` points to it: a mapping without options then reads like one with {},
    // with the defaults of its type.
    static const json kEmpty = json::object();
    const json* opts = jr::member(e, "options");
    if (!opts) opts = &kEmpty;
    if (auto s = jr::requireObject(*opts, "options"); !s) return s;
    // Built in place: moving a freshly built alternative into the variant
    // trips a false maybe-uninitialized warning in GCC 12.
    if (type == "value") {
      // The reference points into the vector and holds for this round only, since the next
      // emplace_back may move the elements.
      auto& m = std::get<ValueMapper>(out->emplace_back(std::in_place_type<ValueMapper>));
      for (auto it = opts->begin(); it != opts->end(); ++it) {
        ValueMappingResult r;
        if (auto s = readMappingResult(it.value(), &r); !s) return s;
        m.Options.emplace(it.key(), std::move(r));
      }
    } else if (type == "range") {
      auto& m = std::get<RangeValueMapper>(out->emplace_back(std::in_place_type<RangeValueMapper>));
      if (auto s = optConf(*opts, "from", &m.From); !s) return s;
      if (auto s = optConf(*opts, "to", &m.To); !s) return s;
      if (const auto* r = jr::member(*opts, "result")) {
        if (auto s = readMappingResult(*r, &m.Result); !s) return s;
      }
    } else if (type == "special") {
      auto& m = std::get<SpecialValueMapper>(out->emplace_back(std::in_place_type<SpecialValueMapper>));
      if (auto s = jr::str(*opts, "match", &m.Match); !s) return s;
      if (const auto* r = jr::member(*opts, "result")) {
        if (auto s = readMappingResult(*r, &m.Result); !s) return s;
      }
    } else {
      // An unknown type fails the whole list instead of being skipped.
      return Fail("unknown mapping type: " + type);
    }
  }
  return {};
}

Status FromJSON(const json& j, FieldTypeConfig* out) {
  if (auto s = jr::requireObject(j, "type"); !s) return s;
  if (const auto* m = jr::member(j, "enum")) {
    if (auto s = jr::requireObject(*m, "enum"); !s) return s;
    // Filled aside and moved in at the end, so a list that fails to read leaves *out without a
    // half-read enum.
    EnumFieldConfig e;
    if (auto s = jr::strings(*m, "text", &e.Text); !s) return s;
    if (auto s = jr::strings(*m, "color", &e.Color); !s) return s;
    if (auto s = jr::strings(*m, "icon", &e.Icon); !s) return s;
    if (auto s = jr::strings(*m, "description", &e.Description); !s) return s;
    out->Enum = std::move(e);
  }
  return {};
}

// Meant for a fresh target: links are added to those already there, while mappings and thresholds
// replace what was set.
Status FromJSON(const json& j, FieldConfig* out) {
  if (auto s = jr::requireObject(j, "config"); !s) return s;
  if (auto s = jr::str(j, "displayName", &out->DisplayName); !s) return s;
  if (auto s = jr::str(j, "displayNameFromDS", &out->DisplayNameFromDS); !s) return s;
  if (auto s = jr::str(j, "path", &out->Path); !s) return s;
  if (auto s = jr::str(j, "description", &out->Description); !s) return s;
  if (auto s = jr::optBoolean(j, "filterable", &out->Filterable); !s) return s;
  if (auto s = jr::optBoolean(j, "writeable", &out->Writeable); !s) return s;
  if (auto s = jr::str(j, "unit", &out->Unit); !s) return s;
  // The presence test comes first because the number is read into a plain integer: it keeps an
  // absent setting unset and a given 0 set.
  if (jr::member(j, "decimals")) {
    uint16_t d = 0;
    if (auto s = jr::integer(j, "decimals", &d); !s) return s;
    out->Decimals = d;
  }
  if (auto s = optConf(j, "min", &out->Min); !s) return s;
  if (auto s = optConf(j, "max", &out->Max); !s) return s;
  if (auto s = jr::number(j, "interval", &out->Interval); !s) return s;
  if (const auto* m = jr::member(j, "mappings")) {
    if (auto s = FromJSON(*m, &out->Mappings); !s) return s;
  }
  if (const auto* m = jr::member(j, "thresholds")) {
    ThresholdsConfig t;
    if (auto s = FromJSON(*m, &t); !s) return s;
    out->Thresholds = std::move(t);
  }
  // Taken over without a check of its shape, as is custom below. An empty object is kept in memory
  // but left out again when the config is written.
  if (const auto* m = jr::member(j, "color")) out->Color = *m;
  if (const auto* m = jr::member(j, "links")) {
    if (!m->is_array()) return Fail(jr::typeError("links", "array", *m));
    for (const auto& e : *m) {
      DataLink l;
      if (auto s = FromJSON(e, &l); !s) return s;
      // Each link is added only after it was read in full; a failing one ends the call with the
      // earlier links in place.
      out->Links.push_back(std::move(l));
    }
  }
  if (auto s = jr::str(j, "noValue", &out->NoValue); !s) return s;
  if (const auto* m = jr::member(j, "type")) {
    FieldTypeConfig t;
    if (auto s = FromJSON(*m, &t); !s) return s;
    out->Type = std::move(t);
  }
  if (const auto* m = jr::member(j, "custom")) out->Custom = *m;
  return {};
}

}  // namespace kv::sdk::data
