/*
 * Reads JSON text with a single cursor that moves forward over the caller's buffer, without
 * copying the text first. Peek skips blanks and shows the next character, and the readers choose
 * by it, step past what they accept and report a fault at the current place otherwise. SkipValue
 * recurses through EachMember and EachElement, so skipped values are held to the same syntax as
 * read ones. The pushed path pieces serve only the fault messages and never steer the reading. The
 * text must outlive the scanner and the number texts it hands out.
 */
#include "azuremonitor/loganalytics/json_scanner.h"

#include <simdjson.h>

#include <cstring>

#include "base/json_nesting.h"
#include "base/json_text.h"

namespace kv::azmon::loganalytics {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four characters without a bounds check, so callers first make sure that they
// exist. `out` is written only when all four are hex digits.
bool readHex4(const char* p, unsigned* out) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexValue(p[i]);
    if (h < 0) return false;
    v = v << 4 | static_cast<unsigned>(h);
  }
  *out = v;
  return true;
}

// The end of the string whose content starts at p (just after the opening
// quote): the closing quote, or null when the text ends first.
const char* stringEnd(const char* p, const char* end) {
  for (const char* from = p;;) {
    const auto* q = static_cast<const char*>(std::memchr(from, '"', static_cast<size_t>(end - from)));
    if (!q) return nullptr;
    // A quote closes the string only when an even number of backslashes stands right before it, as
    // these pair up into escaped backslashes. In `a\"` there is one, so the search goes on; in
    // `a\\"` there are two, so the quote closes. The walk back stops at `p`, which keeps it off
    // the opening quote.
    const char* b = q;
    while (b > p && b[-1] == '\\') --b;
    if (((q - b) & 1) == 0) return q;
    from = q + 1;
  }
}

// Go writes the offending character of a syntax error as a quoted rune.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) return std::string("'") + c + "'";
  // Any other byte is shown alone in hex, so a line feed gives '\x0a' and each byte of a multibyte
  // character would show separately.
  static const char kHex[] = "0123456789abcdef";
  const auto u = static_cast<unsigned char>(c);
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
}

}  // namespace

// ---- helpers -----------------------------------------------------------------

bool AppendUnescaped(std::string& out, std::string_view raw) {
  // The text never grows by unescaping (an escape of two, six or twelve
  // characters gives at most one, three or four bytes), so it is written in
  // place into room for all of `raw`, then cut to what was written.
  bool ok = true;
  const size_t start = out.size();
  out.resize_and_overwrite(start + raw.size(), [&](char* buf, size_t) {
    char* w = buf + start;
    const char* p = raw.data();
    const char* end = p + raw.size();
    auto put = [&](unsigned cp) {
      if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
      } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | cp >> 6);
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | cp >> 12);
        *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        *w++ = static_cast<char>(0xF0 | cp >> 18);
        *w++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
      }
    };
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c != '\\') {
        // JSON allows control characters in a string only as escapes. What was written before the
        // fault stays in `out`, so callers must not use the text after a false result.
        if (c < 0x20) {
          ok = false;
          break;
        }
        *w++ = static_cast<char>(c);
        ++p;
        continue;
      }
      if (++p >= end) {
        ok = false;
        break;
      }
      // `continue` goes on with the outer loop once a short escape is written. Only `u` and
      // unknown escapes leave the switch and reach the code below it.
      switch (*p++) {
        case '"': *w++ = '"'; continue;
        case '\\': *w++ = '\\'; continue;
        case '/': *w++ = '/'; continue;
        case 'b': *w++ = '\b'; continue;
        case 'f': *w++ = '\f'; continue;
        case 'n': *w++ = '\n'; continue;
        case 'r': *w++ = '\r'; continue;
        case 't': *w++ = '\t'; continue;
        case 'u': break;
        default: ok = false; break;
      }
      if (!ok) break;
      unsigned cp;
      if (end - p < 4 || !readHex4(p, &cp)) {
        ok = false;
        break;
      }
      p += 4;
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate must be followed by an escaped low one.
        unsigned lo;
        if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && readHex4(p + 2, &lo) && lo >= 0xDC00 && lo < 0xE000) {
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else {
          // `p` is not moved here, so whatever follows the lone high surrogate, even another
          // escape, is decoded on its own.
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      put(cp);
    }
    // The returned length cuts off the unused room; it counts from the start of the buffer and so
    // includes the text `out` already held.
    return static_cast<size_t>(w - buf);
  });
  return ok;
}

std::string_view GoTypeName(char first) {
  switch (first) {
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case '{': return "map[string]interface {}";
    case '[': return "[]interface {}";
    case 'n': return "<nil>";
    default: return "json.Number";
  }
}

// ---- scanner -----------------------------------------------------------------

JsonScanner::JsonScanner(std::string_view text, std::string_view answer)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), answer_(answer) {}

// A NUL byte in the text also gives '\0', so a caller that must tell it from the end compares `p_`
// with `end_` as well.
char JsonScanner::Peek() {
  while (p_ < end_ && isSpace(*p_)) ++p_;
  return p_ < end_ ? *p_ : '\0';
}

std::string JsonScanner::Where() const {
  std::string where;
  for (const auto& piece : path_) where += piece;
  // Member pieces carry their own dot, which is dropped only at the very front: ".rows" alone
  // reads "rows", while "tables", "[0]", ".rows" reads "tables[0].rows".
  if (!where.empty() && where[0] == '.') where.erase(0, 1);
  return where;
}

std::string JsonScanner::Prefix() const {
  // Without an answer name a fault is the decoder's own: where, then why.
  std::string msg = answer_.empty() ? std::string() : "failed to decode the " + answer_ + " response";
  if (!path_.empty()) msg += (msg.empty() ? "" : ": ") + Where();
  return msg;
}

Error JsonScanner::Fault(std::string_view why) const {
  const std::string prefix = Prefix();
  return Error::New(prefix.empty() ? std::string(why) : prefix + ": " + std::string(why));
}

Error JsonScanner::Unexpected(std::string_view context) {
  // Both tests are needed: a NUL byte inside the text is reported as an invalid character, not as
  // the end of the input.
  if (Peek() == '\0' && p_ >= end_) return Fault("unexpected end of JSON input");
  return Fault("invalid character " + quoteChar(*p_) + " " + std::string(context));
}

Status JsonScanner::expect(char c, std::string_view context) {
  if (Peek() != c) return Fail(Unexpected(context));
  ++p_;
  return {};
}

Status JsonScanner::Null() {
  Peek();
  if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return {};
  }
  return Fail(Unexpected("in literal null (expecting 'null')"));
}

// Appends to `out` without clearing it, which is why EachMember empties its key before each read.
// The cursor passes the closing quote only on success.
Status JsonScanner::String(std::string* out) {
  if (Peek() != '"') return Fail(Unexpected("looking for beginning of string"));
  const char* content = p_ + 1;
  const char* close = stringEnd(content, end_);
  if (!close) {
    p_ = end_;
    return Fail(Fault("unexpected end of JSON input"));
  }
  const std::string_view raw(content, static_cast<size_t>(close - content));
  // UTF-8 is checked on the raw content because AppendUnescaped copies bytes above 0x7F through
  // unchanged.
  if (!simdjson::validate_utf8(raw.data(), raw.size())) return Fail(Fault("invalid UTF-8 in string"));
  if (!AppendUnescaped(*out, raw)) return Fail(Fault("invalid character in string literal"));
  p_ = close + 1;
  return {};
}

// Takes the longest run of characters a number may contain and judges it as a whole, so "1-2" is
// refused instead of being read as 1 with a rest. On failure the cursor returns to the start of
// the run. The text handed out points into the scanned buffer.
Status JsonScanner::Number(std::string_view* out) {
  Peek();
  const char* start = p_;
  while (p_ < end_ && (isDigit(*p_) || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) ++p_;
  const std::string_view text(start, static_cast<size_t>(p_ - start));
  if (!base::IsJSONNumber(text)) {
    p_ = start;
    return Fail(p_ >= end_ ? Fault("unexpected end of JSON input") : Fault("invalid number " + std::string(text)));
  }
  *out = text;
  return {};
}

Status JsonScanner::SkipValue() { return skipValue(0); }

// `levels`: how many lists and objects of the skipped value enclose this one.
Status JsonScanner::skipValue(size_t levels) {
  switch (Peek()) {
    case '{':
      // The limit is tested before descending, which bounds the recursion and with it the stack.
      // In `[[1]]` the outer list is entered with `levels` 0, the inner one with 1 and the number
      // with 2. Levels the caller has already opened around the skipped value are not counted.
      if (levels + 1 > base::kMaxJSONNesting) return Fail(base::JSONNestingError());
      return EachMember([&](std::string_view) { return skipValue(levels + 1); });
    case '[':
      if (levels + 1 > base::kMaxJSONNesting) return Fail(base::JSONNestingError());
      return EachElement([&](size_t) { return skipValue(levels + 1); });
    case '"': {
      // Escapes, control characters and UTF-8 are checked by reading it.
      std::string scratch;
      return String(&scratch);
    }
    case 't':
      if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
        p_ += 4;
        return {};
      }
      return Fail(Unexpected("in literal true (expecting 'true')"));
    case 'f':
      if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
        p_ += 5;
        return {};
      }
      return Fail(Unexpected("in literal false (expecting 'false')"));
    case 'n':
      return Null();
    default: {
      // The bounds test comes first because Peek also returns '\0' at the end, where `*p_` must
      // not be read.
      if (p_ < end_ && (*p_ == '-' || isDigit(*p_))) {
        std::string_view ignored;
        return Number(&ignored);
      }
      return Fail(Unexpected("looking for beginning of value"));
    }
  }
}

Status JsonScanner::ExpectEnd() {
  if (Peek() != '\0' || p_ < end_) {
    // Text after the whole document belongs to no member or element, so the fault must not name a
    // place left on the path.
    path_.clear();
    return Fail(Unexpected("after top-level value"));
  }
  return {};
}

}  // namespace kv::azmon::loganalytics
