#include "azuremonitor/loganalytics/direct_rows.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstring>
#include <limits>

#include "azuremonitor/dataquery/service_queries.h"
#include "azuremonitor/loganalytics/byte_search.h"
#include "azuremonitor/loganalytics/digit_words.h"
#include "azuremonitor/loganalytics/json_scanner.h"

namespace kv::azmon::loganalytics {

namespace data = sdk::data;

namespace {

// Most places hold no blank: one comparison tells.
bool isBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

const char* skipBlanks(const char* p, const char* end) {
  while (p < end && isBlank(*p)) ++p;
  return p;
}

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The first quote, backslash or control character from p on, or `end`. The
// search may run on to `readable_end` (the end of the body, past `end`),
// which lets it read whole blocks up to the chunk's last byte.
bool isSpecial(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

const char* nextSpecial(const char* p, const char* end, const char* readable_end) {
  const char* q = FindFirstOf<true, '"', '\\'>(p, readable_end);
  return q < end ? q : end;
}

// A JSON number read in one pass: where it ends, and its value when it is
// simple enough to compute exactly here.
struct Number {
  const char* end = nullptr;
  bool is_int = false;   // no fraction or exponent, at most 18 digits: `int_value`
  bool is_easy = false;  // mantissa and power of ten exact as doubles: `real_value`
  int64_t int_value = 0;
  double real_value = 0;
};

bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The JSON number grammar, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?,
// followed by no character that could continue a number. False otherwise.
bool scanNumber(const char* p, const char* end, Number* out) {
  // Powers of ten that doubles hold exactly.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* q = p;
  const bool negative = q < end && *q == '-';
  if (negative) ++q;
  if (q >= end || !isDigit(*q)) return false;
  uint64_t mantissa = 0;
  int kept = 0;  // digits in the mantissa
  bool dropped = false;
  auto digit = [&](char c) {
    if (kept < 19) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      ++kept;
    } else {
      dropped = true;
    }
  };
  // Digits that the mantissa keeps whole go eight at a time, the last few of
  // a run from one load as well.
  static constexpr uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  auto eights = [&](int* counted) {
    while (kept <= 11 && end - q >= 8) {
      const uint64_t v = Load8(q);
      const int n = LeadingDigits(v);
      mantissa = mantissa * kScale[n] + LeadingDigitsValue(v, n);
      kept += n;
      if (counted) *counted += n;
      q += n;
      if (n < 8) break;
    }
  };
  if (*q == '0') {
    ++q;
  } else {
    eights(nullptr);
    while (q < end && isDigit(*q)) digit(*q++);
  }
  const int int_digits = kept;
  int fraction = 0;
  bool has_fraction = false;
  if (q < end && *q == '.') {
    has_fraction = true;
    const char* first = ++q;
    eights(&fraction);
    while (q < end && isDigit(*q)) {
      if (kept < 19) ++fraction;
      digit(*q++);
    }
    if (q == first) return false;
  }
  int exponent = 0;
  bool has_exponent = false;
  if (q < end && (*q == 'e' || *q == 'E')) {
    has_exponent = true;
    ++q;
    const bool minus = q < end && *q == '-';
    if (q < end && (*q == '+' || *q == '-')) ++q;
    const char* first = q;
    while (q < end && isDigit(*q)) {
      if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      ++q;
    }
    if (q == first) return false;
    if (minus) exponent = -exponent;
  }
  if (q < end && isNumberChar(*q)) return false;
  out->end = q;
  out->is_int = !has_fraction && !has_exponent && !dropped && int_digits <= 18;
  if (out->is_int) {
    out->int_value = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
  }
  // A mantissa below 2^53 and a power of ten up to 1e22 are exact, so one
  // multiplication or division rounds correctly: the value any correct
  // reader of the text gives.
  const int power = exponent - fraction;
  out->is_easy = !dropped && mantissa <= (uint64_t{1} << 53) && power >= -22 && power <= 22;
  if (out->is_easy) {
    const auto m = static_cast<double>(mantissa);
    const double v = power < 0 ? m / kPow10[-power] : m * kPow10[power];
    out->real_value = negative ? -v : v;
  }
  return true;
}

constexpr size_t kBlock = 16;

// Copies the bytes from r up to the next quote, backslash or control
// character (or `end`) to w, a block at a time, and returns how many: fewer
// than a block when it stopped there. Writes up to a block past what it
// returns (the caller leaves that room) and reads only before `readable_end`.
size_t copyPlain(const char* r, const char* end, const char* readable_end, char* w) {
#if defined(__SSE2__)
  if (readable_end - r >= static_cast<ptrdiff_t>(kBlock)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    size_t n = mask ? static_cast<size_t>(__builtin_ctz(mask)) : kBlock;
    if (r + n > end) n = static_cast<size_t>(end - r);
    return n;
  }
#endif
  size_t n = 0;
  while (n < kBlock && r + n < end && !isSpecial(r[n])) {
    w[n] = r[n];
    ++n;
  }
  return n;
}

// The readers of what plain cells seldom hold, apart so that the cell
// reader stays small: false for what is left to the general reader.
template <typename Int>
[[gnu::noinline]] bool appendParsedInt(data::Field& f, std::string_view tok) {
  auto v = parseInt<Int>(tok);
  if (!v) return false;
  f.Append(*v);
  return true;
}

[[gnu::noinline]] bool appendParsedFloat(data::Field& f, std::string_view tok) {
  auto v = parseFloat(tok);
  if (!v) return false;
  f.Append(*v);
  return true;
}

[[gnu::noinline]] bool appendSpecialFloat(data::Field& f, std::string_view s) {
  if (s == "Infinity") {
    f.Append(std::numeric_limits<double>::infinity());
  } else if (s == "-Infinity") {
    f.Append(-std::numeric_limits<double>::infinity());
  } else if (s == "NaN") {
    f.Append(std::numeric_limits<double>::quiet_NaN());
  } else {
    return false;
  }
  return true;
}

}  // namespace

Result<std::vector<CellKind>> ColumnKinds(const std::vector<AzureResponseColumn>& columns,
                                          std::string_view queryType, std::string_view resultFormat) {
  // Trace results carry their tags as JSON texts to re-encode.
  const bool trace_result =
      (queryType == dataquery::kQueryTypeAzureTraces || queryType == dataquery::kQueryTypeTraceExemplar) &&
      resultFormat == dataquery::kResultFormatTrace;
  std::vector<CellKind> kinds;
  kinds.reserve(columns.size());
  for (const auto& col : columns) {
    if (trace_result && (col.Name == "serviceTags" || col.Name == "tags")) {
      kinds.push_back(CellKind::kTraceTags);
      continue;
    }
    auto kind = cellKind(col.Type);
    if (!kind) return Fail(kind.error());
    kinds.push_back(*kind);
  }
  return kinds;
}

std::shared_ptr<data::Frame> NewTableFrame(const std::vector<AzureResponseColumn>& columns,
                                           const std::vector<CellKind>& kinds, size_t rows,
                                           std::vector<data::Field*>& fields) {
  auto frame = std::make_shared<data::Frame>();
  fields.clear();
  frame->Fields.reserve(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto field = data::NewFieldFromFieldType(fieldType(kinds[i]), 0);
    field->Name = columns[i].Name;
    field->Grow(rows);
    fields.push_back(field.get());
    frame->Fields.push_back(std::move(field));
  }
  return frame;
}

bool DirectRowsReader::Takes(const std::vector<CellKind>& kinds) {
  for (CellKind k : kinds) {
    if (k == CellKind::kObject || k == CellKind::kTraceTags) return false;
  }
  return true;
}

bool DirectRowsReader::Run(size_t limit) {
  size_t first_row = 0;
  for (const auto& c : rows_->chunks_) {
    if (first_row >= limit) break;
    const std::string& body = *rows_->bodies_[c.body];
    const char* begin = body.data() + c.begin;
    if (!chunk(begin, body.data() + c.end, body.data() + body.size(), std::min(c.rows, limit - first_row))) {
      return false;
    }
    if (first_row == 0 && c.rows < limit) reserveText(c.rows, limit);
    first_row += c.rows;
  }
  return true;
}

void DirectRowsReader::reserveText(size_t done, size_t rows) {
  // Texts of one column are alike in length from row to row: room for the
  // rest at the first chunk's rate, and a little more, saves regrowing the
  // column (and the copies and the slack that go with it) many times over.
  // (GrowBytes leaves columns of other types alone.)
  for (data::Field* f : fields_) {
    const size_t bytes = f->Values().size();
    if (bytes == 0) continue;
    const double per_row = static_cast<double>(bytes) / static_cast<double>(done);
    f->GrowBytes(static_cast<size_t>(per_row * static_cast<double>(rows - done) * 1.03) + 64);
  }
}

void DirectRowsReader::Reserve(size_t done, size_t more) {
  for (data::Field* f : fields_) {
    f->Grow(more);
    // (GrowBytes leaves columns of other types alone.)
    if (done) {
      const double per_row = static_cast<double>(f->Values().size()) / static_cast<double>(done);
      f->GrowBytes(static_cast<size_t>(per_row * static_cast<double>(more)) + 64);
    }
  }
}

bool DirectRowsReader::chunk(const char* p, const char* end, const char* readable_end, size_t rows) {
  // The general reader checks the whole chunk's encoding before any row.
  if (!simdjson::validate_utf8(p, static_cast<size_t>(end - p))) return false;
  for (size_t r = 0; r < rows; ++r) {
    if (r) {
      if (p < end && *p != ',') p = skipBlanks(p, end);
      if (p >= end || *p != ',') return false;
      ++p;
    }
    p = Row(skipBlanks(p, end), end, readable_end);
    if (!p) return false;
  }
  return RestAccepted(p, end, readable_end);
}

const char* DirectRowsReader::Row(const char* p, const char* end, const char* readable_end) {
  const size_t columns = fields_.size();
  // Steps over blanks, then `c`; false when another character stands there.
  // Answers rarely hold blanks, so the character is tried first.
  auto expect = [&](char c) {
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    p = skipBlanks(p, end);
    if (p >= end || *p != c) return false;
    ++p;
    return true;
  };
  if (p >= end || *p != '[') return nullptr;
  ++p;
  for (size_t col = 0; col < columns; ++col) {
    if (col && !expect(',')) return nullptr;
    if (p < end && isBlank(*p)) p = skipBlanks(p, end);
    p = cell(col, p, end, readable_end);
    if (!p) return nullptr;
  }
  if (!expect(']')) return nullptr;
  return p;
}

bool DirectRowsReader::RestAccepted(const char* p, const char* end, const char* readable_end) {
  // Rows past the limit are not converted, but the general reader refuses a
  // control character in any text of the chunk: leave such rows to it.
  bool in_text = false;
  for (p = skipBlanks(p, end); p < end; ++p) {
    p = nextSpecial(p, end, readable_end);
    if (p >= end) break;
    if (*p == '"') {
      in_text = !in_text;
    } else if (*p == '\\') {
      ++p;
    } else if (in_text || !isBlank(*p)) {
      return false;
    }
  }
  return true;
}

inline const char* DirectRowsReader::readText(const char* begin, const char* end, const char* readable_end,
                                              std::string_view* out) {
  const char* q = nextSpecial(begin, end, readable_end);
  if (q < end && *q == '"') [[likely]] {
    *out = std::string_view(begin, static_cast<size_t>(q - begin));
    return q + 1;
  }
  return readEscapedText(begin, q, end, readable_end, out);
}

const char* DirectRowsReader::readEscapedText(const char* begin, const char* q, const char* end,
                                              const char* readable_end, std::string_view* out) {
  if (q >= end || static_cast<unsigned char>(*q) < 0x20) return nullptr;
  // A text with escapes (a JSON text inside a "dynamic" cell has many):
  // resolved on the way to its end, into room for the rest of the chunk (a
  // text never grows by unescaping) and a block more, so that the runs
  // between escapes are copied a block at a time. \u escapes are left to
  // the shared unescaping.
  enum { kClosed, kRefused, kUnicode } how = kRefused;
  const char* close = nullptr;
  const size_t room = static_cast<size_t>(end - begin) + kBlock;
  scratch_.resize_and_overwrite(room, [&](char* buf, size_t) {
    char* w = buf;
    std::memcpy(w, begin, static_cast<size_t>(q - begin));
    w += q - begin;
    const char* r = q;
    for (;;) {
      // r is at a quote, a backslash or a control character.
      if (r >= end) break;
      if (*r == '"') {
        how = kClosed;
        close = r;
        break;
      }
      if (*r != '\\' || end - r < 2) break;
      char e;
      switch (r[1]) {
        case '"': e = '"'; break;
        case '\\': e = '\\'; break;
        case '/': e = '/'; break;
        case 'b': e = '\b'; break;
        case 'f': e = '\f'; break;
        case 'n': e = '\n'; break;
        case 'r': e = '\r'; break;
        case 't': e = '\t'; break;
        case 'u': how = kUnicode; return static_cast<size_t>(w - buf);
        default: return static_cast<size_t>(w - buf);
      }
      *w++ = e;
      r += 2;
      // The plain run up to the next special character.
      for (;;) {
        const size_t n = copyPlain(r, end, readable_end, w);
        r += n;
        w += n;
        if (n < kBlock) break;
      }
    }
    return static_cast<size_t>(w - buf);
  });
  if (how == kUnicode) return readUnicodeText(begin, end, readable_end, out);
  if (how != kClosed) return nullptr;
  *out = scratch_;
  return close + 1;
}

const char* DirectRowsReader::readUnicodeText(const char* begin, const char* end, const char* readable_end,
                                              std::string_view* out) {
  const char* q = begin;
  for (;;) {
    q = nextSpecial(q, end, readable_end);
    if (q >= end || static_cast<unsigned char>(*q) < 0x20) return nullptr;
    if (*q == '"') break;
    q += 2;  // a backslash: the next character is taken as it is
    if (q > end) return nullptr;
  }
  scratch_.clear();
  if (!AppendUnescaped(scratch_, std::string_view(begin, static_cast<size_t>(q - begin)))) return nullptr;
  *out = scratch_;
  return q + 1;
}

const char* DirectRowsReader::cell(size_t col, const char* p, const char* end, const char* readable_end) {
  if (p >= end) return nullptr;
  data::Field& f = *fields_[col];
  const CellKind kind = kinds_[col];
  switch (*p) {
    case 'n':
      if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return nullptr;
      f.AppendNull();
      return p + 4;
    case 't':
    case 'f': {
      if (kind != CellKind::kBool) return nullptr;
      const bool value = *p == 't';
      const size_t n = value ? 4 : 5;
      if (static_cast<size_t>(end - p) < n) return nullptr;
      uint32_t word;
      std::memcpy(&word, p + n - 4, sizeof word);
      uint32_t want;
      std::memcpy(&want, value ? "true" : "alse", sizeof want);
      if (word != want) return nullptr;
      f.Append(value);
      return p + n;
    }
    case '"': {
      std::string_view s;
      const char* after = readText(p + 1, end, readable_end, &s);
      if (!after) return nullptr;
      switch (kind) {
        case CellKind::kString: {
          f.Append(s);
          return after;
        }
        case CellKind::kDatetime: {
          LastTime& last = times_[col];
          // (Empty until a time was read: an empty text is no time.)
          if (!last.text.empty() && s == last.text) {
            f.Append(last.time);
            return after;
          }
          data::Time t;
          if (!parseDatetime(s, &t, &last.day)) return nullptr;
          last.text.assign(s);
          last.time = t;
          f.Append(t);
          return after;
        }
        case CellKind::kReal: return appendSpecialFloat(f, s) ? after : nullptr;
        case CellKind::kDecimal: return appendParsedFloat(f, s) ? after : nullptr;
        default: return nullptr;
      }
    }
    default: {
      Number n;
      if (!scanNumber(p, end, &n)) return nullptr;
      const std::string_view tok(p, static_cast<size_t>(n.end - p));
      switch (kind) {
        case CellKind::kInt32: {
          if (n.is_int && n.int_value >= std::numeric_limits<int32_t>::min() &&
              n.int_value <= std::numeric_limits<int32_t>::max()) {
            f.Append(static_cast<int32_t>(n.int_value));
            return n.end;
          }
          return appendParsedInt<int32_t>(f, tok) ? n.end : nullptr;
        }
        case CellKind::kInt64: {
          if (n.is_int) {
            f.Append(n.int_value);
            return n.end;
          }
          return appendParsedInt<int64_t>(f, tok) ? n.end : nullptr;
        }
        case CellKind::kReal:
        case CellKind::kDecimal: {
          if (n.is_easy) {
            f.Append(n.real_value);
            return n.end;
          }
          return appendParsedFloat(f, tok) ? n.end : nullptr;
        }
        default: return nullptr;
      }
    }
  }
}

}  // namespace kv::azmon::loganalytics
