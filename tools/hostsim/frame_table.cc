/*
 * Turns a data frame in JSON form into a plain-text report: a heading, the frame's notices and
 * display hints, then an aligned table. RenderJSONFrame checks the schema, builds a grid of
 * strings column by column while measuring widths, and only then prints it, because padding
 * depends on the longest cell of a column. The helpers above it turn one title, one special value
 * or one cell into text, and use an empty string to say that there is nothing there. Optional
 * parts that are absent or of the wrong JSON type are skipped; only bad JSON, a non-object or a
 * missing field list fails the call.
 */
#include "hostsim/frame_table.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/json_reader.h"

namespace hostsim {
namespace {

using nlohmann::json;

// A member as text: strings as they are, other values in JSON; "" when absent.
std::string memberText(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A field without a name is titled by its zero-based position, so the first one becomes "#0". With
// labels the title reads like "value {host=a, region=eu}"; label values that are not strings
// appear in JSON form.
std::string columnTitle(const json& field, size_t index) {
  std::string title = memberText(field, "name");
  if (title.empty()) title = "#" + std::to_string(index);
  if (field.contains("labels") && field["labels"].is_object() && !field["labels"].empty()) {
    std::string labels;
    for (const auto& [k, v] : field["labels"].items()) {
      if (!labels.empty()) labels += ", ";
      labels += k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    title += " {" + labels + "}";
  }
  return title;
}

// The replacement text of rows listed under NaN/Inf/NegInf, if this row is one.
std::string entityAt(const json& entities, size_t row) {
  // `entities` is one column's entry, such as {"NaN":[1],"Inf":[4]}: row 1 gives "NaN", row 4
  // "+Inf" and row 2 the empty string. JSON cannot hold these numbers, so they are listed by row
  // index beside the values.
  if (!entities.is_object()) return {};
  for (const auto& [key, text] : {std::pair{"NaN", "NaN"}, std::pair{"Inf", "+Inf"}, std::pair{"NegInf", "-Inf"}}) {
    const auto it = entities.find(key);
    if (it == entities.end() || !it->is_array()) continue;
    for (const auto& r : *it) {
      // The type test comes first so that negative, fractional or non-numeric entries are passed
      // over instead of being converted to an index.
      if (r.is_number_unsigned() && r.get<size_t>() == row) return text;
    }
  }
  return {};
}

std::string cellText(const json& value, bool is_time, const json& nanos, size_t row) {
  if (value.is_null()) return "null";
  // Time values are milliseconds since the epoch, and `nanos` holds the part below a millisecond
  // for the same row. A value of 1500 with nanos 250 becomes 1500 * 1,000,000 + 250 =
  // 1,500,000,250 ns. A missing or short `nanos` adds nothing.
  if (is_time && value.is_number()) {
    int64_t ns = value.get<int64_t>() * 1'000'000;
    if (nanos.is_array() && row < nanos.size() && nanos[row].is_number()) ns += nanos[row].get<int64_t>();
    return kv::base::FormatRFC3339UTC(kv::base::SysTime(std::chrono::nanoseconds(ns)), -1);
  }
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

kv::Result<std::string> RenderJSONFrame(std::string_view text, size_t max_rows) {
  auto doc = kv::base::ParseJSON(text);
  if (!doc) return kv::Fail(kv::Error::Wrap("frame is not JSON", doc.error()));
  if (!doc->is_object()) return kv::Fail("frame is not a JSON object");
  // The document is not const, so indexing a missing member yields null instead of failing; the
  // type checks below then handle it.
  const json& schema = (*doc)["schema"];
  const json& data = (*doc)["data"];
  if (!schema.is_object() || !schema.contains("fields") || !schema["fields"].is_array()) {
    return kv::Fail("frame has no schema fields");
  }
  const json& fields = schema["fields"];
  // Stands in for any missing array. The references taken below may point at it, so it has to live
  // as long as they do.
  const json empty = json::array();
  // The explicit return type keeps this a reference into the document; without it each call would
  // copy the whole array.
  auto arrayMember = [&](const char* key) -> const json& {
    if (!data.is_object()) return empty;
    auto it = data.find(key);
    return it != data.end() && it->is_array() ? *it : empty;
  };
  const json& values = arrayMember("values");
  const json& entities = arrayMember("entities");
  const json& nanos = arrayMember("nanos");

  // The longest column decides the row count. Shorter columns are filled with blank cells, and a
  // column that is not an array counts as zero rows.
  size_t rows = 0;
  for (const auto& column : values) rows = std::max(rows, column.is_array() ? column.size() : size_t{0});

  const size_t shown = std::min(rows, max_rows);
  std::vector<std::vector<std::string>> table(fields.size());
  std::vector<size_t> width(fields.size());
  for (size_t c = 0; c < fields.size(); ++c) {
    // Entry 0 of each column is its title, so frame row r sits at index r + 1. The printing code
    // below relies on this shift.
    table[c].push_back(columnTitle(fields[c], c));
    const bool is_time = memberText(fields[c], "type") == "time";
    const json& column = c < values.size() && values[c].is_array() ? values[c] : empty;
    for (size_t r = 0; r < shown; ++r) {
      // The special-value list is asked before the value itself, since the value array cannot say
      // which of NaN or an infinity was meant; a null there would otherwise print as "null".
      std::string cell = c < entities.size() ? entityAt(entities[c], r) : std::string();
      if (cell.empty()) {
        cell = r < column.size() ? cellText(column[r], is_time, c < nanos.size() ? nanos[c] : empty, r) : "";
      }
      table[c].push_back(std::move(cell));
    }
    // The title takes part in the width too, so no cell is ever longer than its column's width and
    // the padding subtraction in `line` cannot wrap around.
    for (const auto& cell : table[c]) width[c] = std::max(width[c], cell.size());
  }

  std::string out = "frame";
  if (const std::string name = memberText(schema, "name"); !name.empty()) out += " " + kv::base::Quote(name);
  if (const std::string ref_id = memberText(schema, "refId"); !ref_id.empty()) out += " refId=" + ref_id;
  out += ", " + std::to_string(fields.size()) + " fields, " + std::to_string(rows) + " rows\n";
  if (schema.contains("meta") && schema["meta"].is_object()) {
    const json& meta = schema["meta"];
    if (meta.contains("notices") && meta["notices"].is_array()) {
      for (const auto& n : meta["notices"]) {
        const std::string severity = memberText(n, "severity");
        out += "notice [" + (severity.empty() ? std::string("info") : severity) + "]: " + memberText(n, "text") + "\n";
      }
    }
    if (const std::string vis = memberText(meta, "preferredVisualisationType"); !vis.empty()) {
      out += "preferred visualisation: " + vis + "\n";
    }
    // Without "custom" the empty array is passed on, and memberText answers "" for anything that
    // is not an object.
    if (const std::string link = memberText(meta.contains("custom") ? meta["custom"] : empty, "azurePortalLink"); !link.empty()) {
      out += "Azure Portal link: " + link + "\n";
    }
  }
  // What the dashboard shows beside the values: display names, units and
  // links from each field's config.
  for (size_t c = 0; c < fields.size(); ++c) {
    const json& field = fields[c];
    if (!field.contains("config") || !field["config"].is_object()) continue;
    const json& config = field["config"];
    std::string facts;
    auto add = [&](const std::string& fact) { facts += (facts.empty() ? "" : ", ") + fact; };
    for (const char* key : {"displayNameFromDS", "displayName", "unit"}) {
      if (const std::string v = memberText(config, key); !v.empty()) add(std::string(key) + " " + kv::base::Quote(v));
    }
    if (config.contains("links") && config["links"].is_array()) {
      for (const auto& link : config["links"]) add("link " + kv::base::Quote(memberText(link, "title")));
    }
    if (!facts.empty()) out += "field " + table[c][0] + ": " + facts + "\n";
  }
  // A frame without fields still gets its heading and notices, but no table.
  if (fields.empty()) return out;
  auto line = [&](size_t r) {
    std::string l = "|";
    for (size_t c = 0; c < fields.size(); ++c) {
      const std::string& cell = table[c][r];
      l += " " + cell + std::string(width[c] - cell.size(), ' ') + " |";
    }
    return l + "\n";
  };
  out += line(0);
  std::string rule = "|";
  // The two extra dashes cover the space on either side of a cell: a width of 4 gives 6 dashes.
  for (size_t c = 0; c < fields.size(); ++c) rule += std::string(width[c] + 2, '-') + "|";
  out += rule + "\n";
  for (size_t r = 1; r <= shown; ++r) out += line(r);
  // With 25 rows and a limit of 20 this says "... 5 more rows (25 in all)".
  if (shown < rows) out += "... " + std::to_string(rows - shown) + " more rows (" + std::to_string(rows) + " in all)\n";
  return out;
}

}  // namespace hostsim
