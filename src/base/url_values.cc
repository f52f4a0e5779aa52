#include "base/url_values.h"

#include <bit>
#include <cstdint>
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

// What an escaping writes for each byte, as a table: long values (portal
// links carry whole queries) are escaped a byte at a time. An entry holds
// the byte's text in its low three bytes (the byte itself, the blank's
// stand-in, or "%XX") and the length of that text in its high byte, so that
// a byte costs one load and one store whichever way it is written.
struct EscapeTable {
  uint32_t code[256] = {};
};

template <bool (*Keep)(unsigned char)>
constexpr EscapeTable makeTable(char blank) {
  constexpr char kHex[] = "0123456789ABCDEF";
  EscapeTable t;
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    if (Keep(b)) {
      t.code[c] = b | 1u << 24;
    } else if (b == ' ' && blank != 0) {
      t.code[c] = static_cast<unsigned char>(blank) | 1u << 24;
    } else {
      t.code[c] = '%' | static_cast<uint32_t>(static_cast<unsigned char>(kHex[b >> 4])) << 8 |
                  static_cast<uint32_t>(static_cast<unsigned char>(kHex[b & 15])) << 16 | 3u << 24;
    }
  }
  return t;
}

constexpr EscapeTable kQuery = makeTable<unreserved>('+');
constexpr EscapeTable kPercent = makeTable<unreserved>(0);
constexpr EscapeTable kSegment = makeTable<segmentByte>(0);
constexpr EscapeTable kPath = makeTable<pathByte>(0);

// Appends `s` to `out` escaped by `table`. One pass: room for the worst
// case is made up front and the text cut back to what was written. Every
// byte but the last is stored as four (its text, then bytes the next one
// overwrites); the last stores only its own text, so the room stays
// three bytes per byte.
void appendEscaped(std::string& out, std::string_view s, const EscapeTable& table) {
  static_assert(std::endian::native == std::endian::little, "the table's texts are stored low byte first");
  if (s.empty()) return;
  const size_t at = out.size();
  out.resize_and_overwrite(at + 3 * s.size(), [&](char* buf, size_t) {
    char* p = buf + at;
    const auto* c = reinterpret_cast<const unsigned char*>(s.data());
    const auto* last = c + s.size() - 1;
    for (; c < last; ++c) {
      const uint32_t code = table.code[*c];
      std::memcpy(p, &code, 4);
      p += code >> 24;
    }
    const uint32_t code = table.code[*last];
    std::memcpy(p, &code, code >> 24);
    p += code >> 24;
    return static_cast<size_t>(p - buf);
  });
}

std::string escape(std::string_view s, const EscapeTable& table) {
  std::string out;
  appendEscaped(out, s, table);
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, kQuery); }

void AppendQueryEscaped(std::string& out, std::string_view s) { appendEscaped(out, s, kQuery); }

void AppendPercentEscaped(std::string& out, std::string_view s) { appendEscaped(out, s, kPercent); }

std::string PathEscape(std::string_view s) { return escape(s, kSegment); }

std::string PathSegment(std::string_view s) {
  // Dots are unreserved, so PathEscape would leave both names as they are. Longer names such as
  // "..." are no dot segments and take the normal way.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  return PathEscape(s);
}

std::string EscapePath(std::string_view s) {
  return escape(s, kPath);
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
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. An escape cut off by the end of the text, such
      // as "%2", fails the length check and is copied as it stands.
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
  // A missing key and a key with an empty list both give "", so Has is needed to tell whether a
  // key is there.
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
      appendEscaped(out, k, kQuery);
      out += '=';
      appendEscaped(out, v, kQuery);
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
    // Skips the gaps left by doubled, leading or trailing '&'.
    if (!part.empty()) {
      // Only the first '=' separates: "a=b=c" gives "a" and "b=c". Splitting comes before
      // unescaping, so an escaped "%3D" or "%26" stays part of its text.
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
