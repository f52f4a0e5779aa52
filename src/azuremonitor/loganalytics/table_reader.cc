/*
 * Walks a JSON table object through a shared JsonScanner cursor and fills in its name, columns and
 * row chunks. Read dispatches on the member keys, so what it has stored so far decides how "rows"
 * is handled: with a plan, a table already named and with columns first tries readConvertedRows,
 * and readRows takes over from the same cursor when that declines. Both row paths find row
 * boundaries with raw pointers into the body and move the scanner afterwards, so the scanner's
 * text has to be that same body.
 */
#include "azuremonitor/loganalytics/table_reader.h"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <limits>

#include "azuremonitor/dataquery/service_queries.h"
#include "azuremonitor/loganalytics/direct_rows.h"

#include "base/format.h"
#include "base/json_nesting.h"

namespace kv::azmon::loganalytics {

namespace {

enum : uint8_t { kPlain = 0, kQuote, kOpen, kClose };

// Indexed by unsigned byte. Everything but quotes and brackets stays kPlain, including bytes of
// 0x80 and up, so UTF-8 text is stepped over bytewise.
constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  t['"'] = kQuote;
  t['['] = kOpen;
  t['{'] = kOpen;
  t[']'] = kClose;
  t['}'] = kClose;
  return t;
}();

// The end of the list or object that opens at p: the character after its
// closing bracket, or null when the text ends first. Brackets are only
// counted here; the parser checks that they pair up when it reads the chunk.
const char* valueEnd(const char* p, const char* end) {
  // Expects p on an opening bracket. For `[1,"]",[2]]` the depth goes 1, 2, 1, 0, and the quoted
  // bracket is not counted because the string is skipped whole.
  int depth = 0;
  while (p < end) {
    while (p < end && kClasses[static_cast<uint8_t>(*p)] == kPlain) ++p;
    if (p >= end) return nullptr;
    switch (kClasses[static_cast<uint8_t>(*p)]) {
      case kQuote:
        p = base::SkipJSONStringRest(p + 1, end);
        if (!p) return nullptr;
        break;
      case kOpen:
        ++depth;
        ++p;
        break;
      // Only kClose gets here, since the inner loop has passed the plain bytes.
      default:
        ++p;
        if (--depth == 0) return p;
    }
  }
  return nullptr;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

}  // namespace

Status TableReader::Read(JsonScanner& s, const std::shared_ptr<const std::string>& body, AzureResponseTable* out,
                         const FramePlan** plan) {
  if (s.Peek() == 'n') return s.Null();
  return s.EachMember([&](std::string_view key) -> Status {
    if (base::EqualFold(key, "rows")) {
      s.Push(".rows");
      // Depends on member order: when "rows" comes before "name" or "columns", the test fails and
      // the rows are only split into chunks.
      if (plan && *plan && out->Name == "PrimaryResult" && !out->Columns.empty() &&
          readConvertedRows(s, body, out->Columns, **plan, &out->Rows)) {
        *plan = nullptr;
        s.Pop();
        return {};
      }
      auto st = readRows(s, body, &out->Rows);
      if (st) s.Pop();
      return st;
    }
    if (base::EqualFold(key, "columns")) {
      s.Push(".columns");
      auto st = readColumns(s, &out->Columns);
      if (st) s.Pop();
      return st;
    }
    if (base::EqualFold(key, "name")) {
      // Cleared before the null check, so a repeated "name" replaces the earlier one and a null
      // leaves it empty.
      out->Name.clear();
      if (s.Peek() == 'n') return s.Null();
      s.Push(".name");
      auto st = s.String(&out->Name);
      if (st) s.Pop();
      return st;
    }
    return s.SkipValue();
  });
}

Status TableReader::readColumns(JsonScanner& s, std::vector<AzureResponseColumn>* out) {
  out->clear();
  if (s.Peek() == 'n') return s.Null();
  return s.EachElement([&](size_t i) -> Status {
    // Added before the null check, so a null element still takes its place as a column with empty
    // name and type, and later columns keep their positions.
    AzureResponseColumn& col = out->emplace_back();
    if (s.Peek() == 'n') return s.Null();
    s.Push("[" + std::to_string(i) + "]");
    auto st = s.EachMember([&](std::string_view key) -> Status {
      std::string* target = base::EqualFold(key, "name")   ? &col.Name
                            : base::EqualFold(key, "type") ? &col.Type
                                                           : nullptr;
      if (!target) return s.SkipValue();
      target->clear();
      if (s.Peek() == 'n') return s.Null();
      return s.String(target);
    });
    if (st) s.Pop();
    return st;
  });
}

bool TableReader::readConvertedRows(JsonScanner& s, const std::shared_ptr<const std::string>& body,
                                    const std::vector<AzureResponseColumn>& columns, const FramePlan& plan,
                                    ResponseRows* out) {
  auto kinds = ColumnKinds(columns, plan.queryType, plan.resultFormat);
  if (!kinds || !DirectRowsReader::Takes(*kinds) || s.Peek() != '[') return false;
  // As ResponseTableToFrame caps "logs" results: the rows past the cap are
  // only split into chunks, as readRows does.
  const size_t cap = plan.resultFormat == dataquery::kResultFormatLogs && !plan.logLimitDisabled
                         ? kLogAnalyticsRowLimit
                         : std::numeric_limits<size_t>::max();

  // From here on only locals change until every row has been accepted; each `return false`
  // therefore leaves the scanner and *out ready for readRows, which reports any fault.
  const char* base = body->data();
  const char* end = s.End();
  const char* p = skipSpace(s.Position() + 1, end);
  // No rows: nothing to convert.
  if (p < end && *p == ']') return false;

  auto converted = std::make_shared<ResponseRows::Converted>();
  std::vector<sdk::data::Field*> fields;
  converted->frame = NewTableFrame(columns, *kinds, std::min<size_t>(cap, 64), fields);
  DirectRowsReader reader(*kinds, fields);
  ResponseRows rows;
  ResponseRows::Chunk chunk{.body = 0, .begin = static_cast<size_t>(p - base)};
  // Where the last converted row ends, while its chunk is still open: the
  // rest of that chunk gets the checks the direct reader makes after it.
  const char* last_converted = nullptr;
  for (;;) {
    p = skipSpace(p, end);
    if (p >= end || *p != '[') return false;
    if (rows.count_ < cap) {
      // The row may run at most kRowBytes from p. Comparing the distance first keeps p + kRowBytes
      // from pointing past the text.
      p = reader.Row(p, end - p > static_cast<ptrdiff_t>(kRowBytes) ? p + kRowBytes : end, end);
      if (!p) return false;
      // count_ is not yet increased here: with a cap of 30,000 this is set when it stands at
      // 29,999.
      if (rows.count_ + 1 == cap) last_converted = p;
    } else {
      p = valueEnd(p, end);
      if (!p) return false;
    }
    ++rows.count_;
    ++chunk.rows;
    p = skipSpace(p, end);
    const bool last = p < end && *p == ']';
    if (!last && (p >= end || *p != ',')) return false;
    if (last || static_cast<size_t>(p - base) - chunk.begin >= kChunkBytes) {
      // count_ - chunk.rows is the number of rows before this chunk. With a cap of 30,000, a chunk
      // of 200 rows ending at row 30,100 starts after 29,900 and is checked; the next one starts
      // after 30,100 and is not.
      chunk.end = static_cast<size_t>(p - base);
      // The checks the direct reader makes on every chunk it converts rows of.
      if (rows.count_ - chunk.rows < cap) {
        if (!simdjson::validate_utf8(base + chunk.begin, chunk.end - chunk.begin)) return false;
        if (last_converted && !reader.RestAccepted(last_converted, p, end)) return false;
        last_converted = nullptr;
      }
      rows.chunks_.push_back(chunk);
      if (last) break;
      if (rows.chunks_.size() == 1 && rows.count_ < cap) {
        // Room for the rest at the first chunk's rate, as if the rows filled
        // the body; they mostly do.
        const double per_row = static_cast<double>(chunk.end - chunk.begin) / static_cast<double>(chunk.rows);
        // If the first chunk holds 1,024 rows in 262,144 bytes, a row takes 256 bytes; 10,485,760
        // bytes left then give 40,960 rows, 42,252 with the margin. Under the "logs" cap that is
        // cut to 28,976.
        const auto more = static_cast<size_t>(static_cast<double>(end - p) / per_row * 1.03) + 64;
        reader.Reserve(rows.count_, std::min(more, cap - rows.count_));
      }
      chunk = ResponseRows::Chunk{.body = 0, .begin = static_cast<size_t>(p + 1 - base)};
    }
    ++p;
  }

  converted->plan = plan;
  converted->columns = columns;
  // Counts converted rows only, so it can be less than rows.count_, which includes those past the
  // cap.
  converted->rows = std::min(rows.count_, cap);
  rows.bodies_.push_back(body);
  rows.where_ = s.Prefix();
  rows.converted_ = std::move(converted);
  *out = std::move(rows);
  s.SetPosition(p + 1);
  return true;
}

Status TableReader::readRows(JsonScanner& s, const std::shared_ptr<const std::string>& body, ResponseRows* out) {
  *out = ResponseRows{};
  // Set before the null check, so null or empty rows still carry the body and the fault prefix,
  // with no chunks.
  out->bodies_.push_back(body);
  out->where_ = s.Prefix();
  const char c = s.Peek();
  if (c == 'n') return s.Null();
  if (c != '[') return Fail(s.Unexpected("looking for beginning of array"));

  const char* base = body->data();
  const char* end = s.End();
  const char* p = skipSpace(s.Position() + 1, end);
  if (p < end && *p == ']') {
    s.SetPosition(p + 1);
    return {};
  }
  ResponseRows::Chunk chunk{.body = 0, .begin = static_cast<size_t>(p - base)};
  for (;;) {
    p = skipSpace(p, end);
    s.SetPosition(p);
    if (p >= end) return Fail(s.Fault("unexpected end of JSON input"));
    // Also catches a trailing comma: in `[[1],]` the byte after the comma is `]`, and the fault
    // names element [1].
    if (*p != '[') {
      s.Push("[" + std::to_string(out->count_) + "]");
      return Fail(s.Unexpected("looking for beginning of a row (a list of values)"));
    }
    p = valueEnd(p, end);
    if (!p) {
      s.SetPosition(end);
      return Fail(s.Fault("unexpected end of JSON input"));
    }
    ++out->count_;
    ++chunk.rows;
    p = skipSpace(p, end);
    // The closing bracket ends the last chunk whatever its size.
    if (p < end && *p == ']') {
      chunk.end = static_cast<size_t>(p - base);
      out->chunks_.push_back(chunk);
      s.SetPosition(p + 1);
      return {};
    }
    if (p >= end || *p != ',') {
      s.SetPosition(p);
      return Fail(s.Unexpected("after array element"));
    }
    // Chunks are cut only at a comma between rows, so one can exceed kChunkBytes by part of a row.
    // The comma belongs to neither chunk, and as a row has to follow it, the new chunk cannot end
    // up empty.
    if (static_cast<size_t>(p - base) - chunk.begin >= kChunkBytes) {
      chunk.end = static_cast<size_t>(p - base);
      out->chunks_.push_back(chunk);
      chunk = ResponseRows::Chunk{.body = 0, .begin = static_cast<size_t>(p + 1 - base)};
    }
    ++p;
  }
}

}  // namespace kv::azmon::loganalytics
