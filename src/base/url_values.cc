#include "base/url_values.h"

#include <cstring>

namespace kv::base {

namespace {

constexpr bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

constexpr bool segmentByte(unsigned char c) {
  return unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

constexpr bool pathByte(unsigned char c) { return segmentByte(c) || c == '/' || c == ';' || c == ','; }

// The bytes an escaping keeps as they are, as a table: long values (portal
// links carry whole queries) are escaped a byte at a time.
struct ByteSet {
  bool keep[256] = {};
};

template <bool (*Keep)(unsigned char)>
constexpr ByteSet makeByteSet() {
  ByteSet set;
  for (int c = 0; c < 256; ++c) set.keep[c] = Keep(static_cast<unsigned char>(c));
  return set;
}

constexpr ByteSet kUnreserved = makeByteSet<unreserved>();
constexpr ByteSet kSegment = makeByteSet<segmentByte>();
constexpr ByteSet kPath = makeByteSet<pathByte>();

// Appends `s` to `out`, %XX-escaping every byte that `keep` refuses; a
// blank becomes `blank` when that is not 0. One pass: room for the worst
// case is made up front and the text cut back to what was written.
void appendEscaped(std::string& out, std::string_view s, const ByteSet& keep, char blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t at = out.size();
  out.resize_and_overwrite(at + 3 * s.size(), [&](char* buf, size_t) {
    char* p = buf + at;
    for (unsigned char c : s) {
      if (keep.keep[c]) {
        *p++ = static_cast<char>(c);
      } else if (c == ' ' && blank != 0) {
        *p++ = blank;
      } else {
        p[0] = '%';
        p[1] = kHex[c >> 4];
        p[2] = kHex[c & 15];
        p += 3;
      }
    }
    return static_cast<size_t>(p - buf);
  });
}

std::string escape(std::string_view s, const ByteSet& keep, char blank) {
  std::string out;
  appendEscaped(out, s, keep, blank);
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, kUnreserved, '+'); }

void AppendQueryEscaped(std::string& out, std::string_view s) { appendEscaped(out, s, kUnreserved, '+'); }

void AppendPercentEscaped(std::string& out, std::string_view s) { appendEscaped(out, s, kUnreserved, 0); }

std::string PathEscape(std::string_view s) { return escape(s, kSegment, 0); }

std::string PathSegment(std::string_view s) {
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  return PathEscape(s);
}

std::string EscapePath(std::string_view s) {
  return escape(s, kPath, 0);
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string URLValues::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& params) {
  // Escaped in place, straight into the one text.
  size_t size = 0;
  for (const auto& [k, vs] : params) {
    for (const auto& v : vs) size += k.size() + v.size() + 2;
  }
  std::string out;
  out.reserve(3 * size);  // room for every byte escaped: no regrowth while escaping
  for (const auto& [k, vs] : params) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      appendEscaped(out, k, kUnreserved, '+');
      out += '=';
      appendEscaped(out, v, kUnreserved, '+');
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view part = text.substr(start, amp - start);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(QueryUnescape(part), "");
      } else {
        out.emplace_back(QueryUnescape(part.substr(0, eq)), QueryUnescape(part.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace kv::base
