/*
 * Reads table answers and turns their kept rows into a data frame. The reading functions put the
 * body in a shared string and let TableReader fill the table, whose rows are chunks: byte ranges
 * of one or more bodies. Append and Truncate join or shorten the chunks without touching the text.
 * ResponseTableToFrame looks for a frame in a fixed order: one already converted that matches the
 * request, then the direct reader, and last RowsConverter, which parses the chunks with simdjson
 * and appends cell by cell.
 */
#include "azuremonitor/loganalytics/response_table.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "azuremonitor/dataquery/service_queries.h"
#include "azuremonitor/loganalytics/cell_values.h"
#include "azuremonitor/loganalytics/direct_rows.h"
#include "azuremonitor/loganalytics/json_scanner.h"
#include "azuremonitor/loganalytics/log_analytics_meta.h"
#include "azuremonitor/loganalytics/table_reader.h"
#include "azuremonitor/loganalytics/trace_tags.h"
#include "azuremonitor/utils/json_parsers.h"
#include "base/format.h"
#include "base/json_nesting.h"
#include "base/json_text.h"
#include "base/time_math.h"
#include "base/json_writer.h"

namespace kv::azmon::loganalytics {

namespace data = sdk::data;
namespace od = simdjson::ondemand;
using simdjson::error_code;

// ---- reading answers ------------------------------------------------------------

Result<AzureResponseTable> DecodeResponseTable(std::string body, std::string_view answer) {
  // The rows refer to ranges of the body, so its text is shared with the table and can outlive
  // this call.
  auto shared = std::make_shared<const std::string>(std::move(body));
  JsonScanner s(*shared, answer);
  AzureResponseTable table;
  if (auto st = TableReader::Read(s, shared, &table); !st) return Fail(st.error());
  if (auto st = s.ExpectEnd(); !st) return Fail(st.error());
  return table;
}

Result<AzureResponseTable> DecodeResponseTableMember(std::string body, std::string_view member,
                                                     std::string_view answer) {
  return DecodeResponseTableMember(std::move(body), member, answer,
                                   [](JsonScanner& s, std::string_view) { return s.SkipValue(); });
}

// `other` gets the scanner at the value of a member that is not the wanted one and has to consume
// it, or the next key could not be read. An answer of null, or one without the wanted member,
// gives an empty table and no error.
Result<AzureResponseTable> DecodeResponseTableMember(std::string body, std::string_view member,
                                                     std::string_view answer, const OtherMemberReader& other) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  JsonScanner s(*shared, answer);
  AzureResponseTable table;
  Status st;
  if (s.Peek() == 'n') {
    st = s.Null();
  } else {
    st = s.EachMember([&](std::string_view key) -> Status {
      if (!base::EqualFold(key, member)) return other(s, key);
      // A repeated member starts again from an empty table, so rows of the two are not mixed.
      table = AzureResponseTable{};
      s.Push(std::string(member));
      auto read = TableReader::Read(s, shared, &table);
      if (read) s.Pop();
      return read;
    });
  }
  if (!st) return Fail(st.error());
  if (auto end = s.ExpectEnd(); !end) return Fail(end.error());
  return table;
}

// ---- joining rows -----------------------------------------------------------------

void ResponseRows::Append(ResponseRows&& more) {
  // Returning before the reset lets a converted frame survive the joining of nothing.
  if (more.empty()) return;
  // The converted frame covers the old rows only and no longer fits once more are added.
  converted_.reset();
  if (empty() && where_.empty()) where_ = std::move(more.where_);
  // Chunks name their body by index. With 2 bodies already held, body 0 of `more` becomes body 2,
  // so its chunks must be shifted by 2.
  const size_t first_body = bodies_.size();
  for (auto& body : more.bodies_) bodies_.push_back(std::move(body));
  chunks_.reserve(chunks_.size() + more.chunks_.size());
  for (Chunk c : more.chunks_) {
    c.body += first_body;
    chunks_.push_back(c);
  }
  count_ += more.count_;
  // Moving the bodies out leaves the chunks and the count behind; assigning a fresh value makes
  // `more` consistently empty.
  more = ResponseRows{};
}

void ResponseRows::Truncate(size_t rows) {
  if (rows >= count_) return;
  converted_.reset();
  size_t kept = 0;
  size_t chunks = 0;
  // The walk relies on count_ being the sum of the chunks' rows; as `rows` is smaller, it ends
  // before the chunks run out. Truncating two chunks of 100 rows to 150 keeps the first whole and
  // sets the second to 50; truncating to 0 keeps none.
  while (kept < rows) {
    Chunk& c = chunks_[chunks++];
    // A shortened chunk keeps its text; the converter stops after `rows`.
    c.rows = std::min(c.rows, rows - kept);
    kept += c.rows;
  }
  chunks_.resize(chunks);
  // Bodies that no chunk points into any more are let go.
  size_t used = 0;
  // Bodies are dropped from the end only, so the indexes in the remaining chunks stay right.
  // Without chunks `used` remains 0 and all bodies go.
  for (const Chunk& c : chunks_) used = std::max(used, c.body + 1);
  bodies_.resize(used);
  count_ = rows;
}

std::shared_ptr<data::Frame> ResponseRows::TakeConverted(const FramePlan& plan,
                                                        const std::vector<AzureResponseColumn>& columns,
                                                        size_t rows) const {
  // The frame fits only if the plan, the columns and the number of rows are all equal; otherwise
  // it stays where it is and the caller converts the rows itself.
  if (!converted_ || converted_->plan != plan || converted_->columns != columns || converted_->rows != rows) {
    return nullptr;
  }
  // The frame is handed out once: the exchange empties converted_, so a second call gets null and
  // two callers cannot change the same frame.
  return std::exchange(converted_, nullptr)->frame;
}

std::string RowLimitNotice(size_t limit) {
  return "The number of results in the result set has been limited to " + base::FormatThousands(limit) + ".";
}

// ---- conversion -----------------------------------------------------------------

namespace {

// ---- whole values -----------------------------------------------------------------

// The walks below recurse once per level of a cell's value: `levels` counts
// the lists and objects of the cell that enclose `v`, and a value nested
// deeper than the shared limit gives DEPTH_ERROR (the nesting error).
bool tooDeep(size_t levels) { return levels + 1 > base::kMaxJSONNesting; }

// The text a Go program's json.Marshal gives a decoded value: compact, object
// keys sorted (the last of equal keys wins), numbers as they were written.
error_code marshalValue(od::value& v, base::JsonWriter& w, size_t levels);

// Members are rendered into writers of their own first, because the parser moves forward through
// the text while the keys are written sorted. {"b":1,"a":2,"b":3} is collected as b, a, b, sorted
// to a, b, b and written as {"a":2,"b":3}.
error_code marshalObject(od::object& obj, base::JsonWriter& w, size_t levels) {
  std::vector<std::pair<std::string, std::string>> members;
  for (auto f : obj) {
    od::field field;
    std::string_view key;
    if (error_code e = std::move(f).get(field)) return e;
    if (error_code e = field.unescaped_key().get(key)) return e;
    std::string k(key);
    base::JsonWriter member;
    od::value fv = field.value();
    if (error_code e = marshalValue(fv, member, levels + 1)) return e;
    members.emplace_back(std::move(k), member.Take());
  }
  // The sort has to be stable: equal keys then keep the order of the text, and skipping an entry
  // whose successor has the same key leaves the last one.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    w.Key(members[i].first).Raw(members[i].second);
  }
  w.EndObject();
  return simdjson::SUCCESS;
}

error_code marshalValue(od::value& v, base::JsonWriter& w, size_t levels) {
  od::json_type t;
  if (error_code e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      // Checked before the object is entered, so the recursion stays bounded. The outermost value
      // has `levels` 0 and, if it is a list or object, counts as depth 1.
      if (tooDeep(levels)) return simdjson::DEPTH_ERROR;
      od::object obj;
      if (error_code e = v.get_object().get(obj)) return e;
      return marshalObject(obj, w, levels);
    }
    case od::json_type::array: {
      if (tooDeep(levels)) return simdjson::DEPTH_ERROR;
      od::array arr;
      if (error_code e = v.get_array().get(arr)) return e;
      w.BeginArray();
      for (auto el : arr) {
        od::value item;
        if (error_code e = el.get(item)) return e;
        if (error_code e = marshalValue(item, w, levels + 1)) return e;
      }
      w.EndArray();
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      if (error_code e = v.get_string().get(s)) return e;
      w.String(s);
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      // Copying the token keeps digits that a double would lose, such as the last one of
      // 9007199254740993. A raw token has not been validated by the parser, hence the check before
      // it is written.
      const std::string_view tok = base::TrimJSONSpace(v.raw_json_token());
      if (!base::IsJSONNumber(tok)) return simdjson::NUMBER_ERROR;
      w.Raw(tok);
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      if (error_code e = v.get_bool().get(b)) return e;
      w.Bool(b);
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool is_null;
      if (error_code e = v.is_null().get(is_null)) return e;
      // The type is judged from the first character, so a token that merely starts with "n" still
      // has to be told from a real null.
      if (!is_null) return simdjson::N_ATOM_ERROR;
      w.Null();
      return simdjson::SUCCESS;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// The %v text of a decoded value in a Go program: maps as map[k:v ...] with
// sorted keys, lists as [a b], numbers as written, null as <nil>.
error_code goValueText(od::value& v, std::string& out, size_t levels) {
  // Used for the text of failure messages. {"b":[1,null],"a":"x"} gives map[a:x b:[1 <nil>]].
  od::json_type t;
  if (error_code e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      if (tooDeep(levels)) return simdjson::DEPTH_ERROR;
      od::object obj;
      if (error_code e = v.get_object().get(obj)) return e;
      std::vector<std::pair<std::string, std::string>> members;
      for (auto f : obj) {
        od::field field;
        std::string_view key;
        if (error_code e = std::move(f).get(field)) return e;
        if (error_code e = field.unescaped_key().get(key)) return e;
        std::string k(key), text;
        od::value fv = field.value();
        if (error_code e = goValueText(fv, text, levels + 1)) return e;
        members.emplace_back(std::move(k), std::move(text));
      }
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (!std::exchange(first, false)) out += ' ';
        out += members[i].first + ":" + members[i].second;
      }
      out += ']';
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      if (tooDeep(levels)) return simdjson::DEPTH_ERROR;
      od::array arr;
      if (error_code e = v.get_array().get(arr)) return e;
      out += '[';
      bool first = true;
      for (auto el : arr) {
        od::value item;
        if (error_code e = el.get(item)) return e;
        if (!std::exchange(first, false)) out += ' ';
        if (error_code e = goValueText(item, out, levels + 1)) return e;
      }
      out += ']';
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      if (error_code e = v.get_string().get(s)) return e;
      out += s;
      return simdjson::SUCCESS;
    }
    default: {
      const std::string_view tok = base::TrimJSONSpace(v.raw_json_token());
      out += tok == "null" ? std::string_view("<nil>") : tok;
      return simdjson::SUCCESS;
    }
  }
}

// ---- the rows --------------------------------------------------------------------

}  // namespace

// Parses the chunks of a table's rows and appends every cell to its column.
class RowsConverter {
 public:
  // `kinds` and `fields` run parallel to the columns of the table. The rows are held by reference
  // and the fields by plain pointer, so the rows and the frame that owns the fields must outlive
  // the converter.
  RowsConverter(const ResponseRows& rows, std::vector<CellKind> kinds, std::vector<data::Field*> fields)
      : rows_(rows), kinds_(std::move(kinds)), fields_(std::move(fields)) {}

  // Converts the first `limit` rows.
  Status Run(size_t limit) {
    utils::JsonParserPool::Lease parser(utils::JsonParserPool::Shared());
    std::string chunk_text;
    size_t first_row = 0;
    for (const auto& chunk : rows_.chunks_) {
      if (first_row >= limit) break;
      const size_t len = chunk.end - chunk.begin;
      chunk_text.clear();
      // Room for the text, two brackets and the padding simdjson may read beyond the end; runChunk
      // passes the capacity on so that the parser can see the padding is there.
      chunk_text.reserve(len + 2 + simdjson::SIMDJSON_PADDING);
      // A chunk holds rows separated by commas but no enclosing list: `[1,2],[3,4]` becomes
      // `[[1,2],[3,4]]`, which can be parsed as a document of its own.
      chunk_text += '[';
      chunk_text.append(rows_.bodies_[chunk.body]->data() + chunk.begin, len);
      chunk_text += ']';
      // With chunks of 100 and 100 rows and a limit of 150, the second call gets min(100, 50) = 50
      // rows; first_row then grows to 200 and the loop ends.
      if (auto st = runChunk(*parser, chunk_text, first_row, std::min(chunk.rows, limit - first_row)); !st) return st;
      first_row += chunk.rows;
    }
    return {};
  }

 private:
  Status runChunk(od::parser& parser, const std::string& text, size_t first_row, size_t rows) {
    // Counting starts at the chunk's place in the whole table, so faults name the row of the table
    // and not of the chunk.
    row_ = first_row;
    col_ = 0;
    od::document doc;
    od::array list;
    error_code e = parser.iterate(simdjson::padded_string_view(text.data(), text.size(), text.capacity())).get(doc);
    if (!e) e = doc.get_array().get(list);
    // The parser reads a chunk of rows as a whole first: no row to name yet.
    if (e) return Fail(Error::New(rows_.where_ + ": " + simdjson::error_message(e)));
    size_t done = 0;
    for (auto r : list) {
      // Ends the loop before the next row is opened, so the cells of rows beyond the limit are not
      // read or appended.
      if (done == rows) break;
      od::array row;
      col_ = 0;
      e = r.get_array().get(row);
      if (e) return Fail(fault(e));
      for (auto c : row) {
        od::value v;
        if ((e = c.get(v))) return Fail(fault(e));
        // Must come before cell(), which uses col_ as an index into kinds_ and fields_.
        if (col_ >= fields_.size()) return Fail(rowLength(col_ + countRest(row)));
        if (auto st = cell(v); !st) return st;
        ++col_;
      }
      // A row that is too short is noticed after its cells were appended, so the columns have
      // unequal lengths by then. A frame is not usable after a failure; ResponseTableToFrame
      // returns the error in its place.
      if (col_ < fields_.size()) return Fail(rowLength(col_));
      ++row_;
      ++done;
    }
    return {};
  }

  // The values of the row from the current one on.
  size_t countRest(od::array& row) {
    size_t n = 0;
    for (auto c : row) {
      // Counting ends at the first value that cannot be read, so the number in the message covers
      // the values up to there.
      if (c.error()) break;
      ++n;
    }
    return n;
  }

  Error rowLength(size_t values) const {
    return Error::New(rows_.where_ + "[" + std::to_string(row_) + "]: the row has " + std::to_string(values) +
                      " values but the table has " + std::to_string(fields_.size()) + " columns");
  }

  // A value too deep to walk reads as it does in every other decoder.
  Error fault(error_code e) const {
    return e == simdjson::DEPTH_ERROR ? base::JSONNestingError() : fault(simdjson::error_message(e));
  }
  Error fault(std::string_view why) const {
    return Error::New(rows_.where_ + "[" + std::to_string(row_) + "][" + std::to_string(col_) + "]: " +
                      std::string(why));
  }

  // Appends exactly one value to the current column on success, which keeps the columns the same
  // length. The first character of the token settles the JSON type; null is taken before the kind
  // of the column is looked at, so a column of any kind accepts it. Then the kind decides which
  // types it takes.
  Status cell(od::value& v) {
    // Taking the raw token does not consume the value, so an object or list can still be walked
    // below. The token may carry white space at its end, which has to go before the comparisons
    // and before the closing quote is cut off.
    const std::string_view tok = base::TrimJSONSpace(v.raw_json_token());
    const char first = tok.empty() ? '\0' : tok[0];
    data::Field& f = *fields_[col_];
    switch (first) {
      case 'n':
        if (tok != "null") return Fail(fault("invalid literal"));
        f.AppendNull();
        return {};
      case 't':
      case 'f':
        if (tok != "true" && tok != "false") return Fail(fault("invalid literal"));
        break;
      case '"':
      case '{':
      case '[':
        break;
      default:
        // The parser checks a scalar when it is read through a typed getter. The raw token goes
        // round that, so literals and numbers are checked here before use.
        if (!base::IsJSONNumber(tok)) return Fail(fault("invalid number"));
    }
    const std::string_view type = goType(first);
    switch (kinds_[col_]) {
      case CellKind::kString:
        // Mismatches between type and kind are reported without the row and column that fault()
        // adds.
        if (first != '"') return Fail("unexpected type, expected string but got " + std::string(type));
        return appendText(f, tok);
      case CellKind::kObject: {
        // A value of any type fits here and is stored as JSON text, so a plain string keeps its
        // quotes.
        base::JsonWriter w;
        if (error_code e = marshalValue(v, w, 0)) return Fail(fault(e));
        f.Append(std::string_view(w.str()));
        return {};
      }
      case CellKind::kDatetime: {
        if (first != '"') return Fail("unexpected type, expected string but got " + std::string(type));
        const std::string_view text = unescaped(tok);
        data::Time t;
        if (!parseDatetime(text, &t)) {
          return Fail("parsing time " + base::Quote(text) +
                      " as \"2006-01-02T15:04:05.999999999Z07:00\": not a time of this form");
        }
        f.Append(t);
        return {};
      }
      case CellKind::kInt32: {
        if (type != "json.Number") return Fail("unexpected type, expected json.Number but got " + std::string(type));
        auto n = parseInt<int32_t>(tok);
        if (!n) return Fail(n.error());
        f.Append(*n);
        return {};
      }
      case CellKind::kInt64: {
        if (type != "json.Number") return Fail("unexpected type, expected json.Number but got " + std::string(type));
        auto n = parseInt<int64_t>(tok);
        if (!n) return Fail(n.error());
        f.Append(*n);
        return {};
      }
      case CellKind::kReal: {
        if (type == "json.Number") return appendFloat(f, parseFloat(tok));
        // JSON has no number form for these three values, so they come as strings and are matched
        // exactly. Any other string is refused here, even "1.5", whereas a decimal column passes
        // strings to the number parser.
        if (first == '"') {
          const std::string_view text = unescaped(tok);
          if (text == "Infinity") return appendFloat(f, std::numeric_limits<double>::infinity());
          if (text == "-Infinity") return appendFloat(f, -std::numeric_limits<double>::infinity());
          if (text == "NaN") return appendFloat(f, std::numeric_limits<double>::quiet_NaN());
        }
        std::string value;
        if (error_code e = goValueText(v, value, 0)) return Fail(fault(e));
        // A true in a real column reads "unexpected type, expected json.Number but got type bool
        // for value true".
        return Fail("unexpected type, expected json.Number but got type " + std::string(type) + " for value " + value);
      }
      case CellKind::kDecimal: {
        if (type == "json.Number") return appendFloat(f, parseFloat(tok));
        if (first == '"') return appendFloat(f, parseFloat(unescaped(tok)));
        std::string value;
        if (error_code e = goValueText(v, value, 0)) return Fail(fault(e));
        return Fail("unexpected type, expected json.Number or string but got type " + std::string(type) +
                    " with a value of " + value);
      }
      case CellKind::kBool:
        if (type != "bool") return Fail("unexpected type, expected bool but got " + std::string(type));
        // The token is known to be true or false by now, so its first character is enough.
        f.Append(first == 't');
        return {};
      case CellKind::kTraceTags: {
        if (first != '"') return Fail("unexpected type, expected string but got " + std::string(type));
        auto tags = ConvertTraceTags(unescaped(tok));
        if (!tags) return Fail(tags.error());
        f.Append(data::RawJSON{std::move(*tags)});
        return {};
      }
    }
    return {};
  }

  static std::string_view goType(char first) { return GoTypeName(first); }

  // The text of a string token; escaped texts are resolved into a scratch
  // buffer that stays valid until the next call.
  std::string_view unescaped(std::string_view tok) {
    const std::string_view raw = tok.substr(1, tok.size() - 2);
    // A text without a backslash is returned as a view into the token, with no copy.
    if (raw.find('\\') == std::string_view::npos) return raw;
    scratch_.clear();
    // A bad escape gives an empty text here, while appendText reports it as a fault.
    if (!AppendUnescaped(scratch_, raw)) return {};
    return scratch_;
  }

  Status appendText(data::Field& f, std::string_view tok) {
    const std::string_view raw = tok.substr(1, tok.size() - 2);
    if (raw.find('\\') == std::string_view::npos) {
      f.Append(raw);
      return {};
    }
    scratch_.clear();
    if (!AppendUnescaped(scratch_, raw)) return Fail(fault("invalid escape in string"));
    f.Append(std::string_view(scratch_));
    return {};
  }

  static Status appendFloat(data::Field& f, Result<double> v) {
    if (!v) return Fail(v.error());
    f.Append(*v);
    return {};
  }

  const ResponseRows& rows_;
  std::vector<CellKind> kinds_;
  std::vector<data::Field*> fields_;
  // The row counts through the whole table and the column within its row; both name the place of a
  // fault, and the column also selects the kind and the field.
  size_t row_ = 0;
  size_t col_ = 0;
  std::string scratch_;
};

Result<std::shared_ptr<data::Frame>> ResponseTableToFrame(const AzureResponseTable& table, std::string_view,
                                                          std::string_view, std::string_view queryType,
                                                          std::string_view resultFormat, bool logLimitDisabled,
                                                          RowReading reading) {
  // A table without rows gives a null frame and no error, so callers have to test the pointer
  // before using it.
  if (table.Rows.empty()) return std::shared_ptr<data::Frame>();

  // Columns whose kinds cannot be settled fail here, before a frame is built or taken.
  auto kinds = ColumnKinds(table.Columns, queryType, resultFormat);
  if (!kinds) return Fail(kinds.error());
  auto meta = std::make_shared<LogAnalyticsMeta>();
  for (const auto& col : table.Columns) meta->ColumnTypes.push_back(col.Type);

  size_t limit = table.Rows.size();
  // The comparison is strict: a table with exactly the limit is not capped and gets no notice, as
  // no row is left out.
  const bool capped =
      resultFormat == dataquery::kResultFormatLogs && !logLimitDisabled && limit > kLogAnalyticsRowLimit;
  if (capped) limit = kLogAnalyticsRowLimit;

  std::shared_ptr<data::Frame> frame;
  if (reading == RowReading::kDirect) {
    // `limit` already includes the cap, so a frame converted earlier is taken only if it holds
    // just as many rows as this call would convert.
    frame = table.Rows.TakeConverted(
        FramePlan{.queryType = std::string(queryType), .resultFormat = std::string(resultFormat),
                  .logLimitDisabled = logLimitDisabled},
        table.Columns, limit);
  }
  if (!frame) {
    std::vector<data::Field*> fields;
    frame = NewTableFrame(table.Columns, *kinds, limit, fields);
    // The order of the conditions matters: Takes is asked before a reader is built, and a false
    // from Run is no error but hands the rows to the general reader.
    const bool direct = reading == RowReading::kDirect && DirectRowsReader::Takes(*kinds) &&
                        DirectRowsReader(table.Rows, *kinds, fields).Run(limit);
    if (!direct) {
      // The general reader starts again on fresh columns.
      if (reading == RowReading::kDirect && DirectRowsReader::Takes(*kinds)) {
        // A direct run that gave up may have appended some cells, and appending again would
        // duplicate them. If the direct reader was not tried, the first frame is still empty and
        // is used as it is.
        frame = NewTableFrame(table.Columns, *kinds, limit, fields);
      }
      // Errors in the cells surface from this run, since the direct reader reports only whether it
      // succeeded.
      if (auto st = RowsConverter(table.Rows, *kinds, fields).Run(limit); !st) return Fail(st.error());
    }
  }

  // Built after the frame is settled, so all three ways of getting one end with the same column
  // types and notice.
  data::FrameMeta frame_meta;
  frame_meta.Custom = std::move(meta);
  if (capped) frame_meta.Notices.push_back({.Severity = data::NoticeSeverity::kWarning, .Text = RowLimitNotice(kLogAnalyticsRowLimit)});
  frame->SetMeta(std::move(frame_meta));
  return frame;
}

}  // namespace kv::azmon::loganalytics
