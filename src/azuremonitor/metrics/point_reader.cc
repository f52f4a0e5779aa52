#include "azuremonitor/metrics/point_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace kv::azmon::metrics {

namespace data = sdk::data;

namespace {

[[gnu::always_inline]] inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// Azure writes no blanks between tokens: one test in the common case.
[[gnu::always_inline]] inline const char* skipSpace(const char* p) {
  if (static_cast<unsigned char>(*p) > ' ') return p;
  while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
  return p;
}

// The end of the JSON number at `p`, or nullptr when none starts there.
[[gnu::always_inline]] inline const char* numberEnd(const char* p) {
  if (*p == '-') ++p;
  if (*p == '0') {
    ++p;
  } else if (isDigit(*p)) {
    ++p;
    while (isDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  if (*p == '.') {
    ++p;
    if (!isDigit(*p)) return nullptr;
    ++p;
    while (isDigit(*p)) ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!isDigit(*p)) return nullptr;
    ++p;
    while (isDigit(*p)) ++p;
  }
  return p;
}

[[gnu::always_inline]] inline bool isNull(const char* p) { return std::memcmp(p, "null", 4) == 0; }

enum class Role : uint8_t { kTime, kValue, kOther };

// The members Azure writes in a point, each matched as written with its
// closing quote against the 16 bytes at a key's start (the key lies in the
// document, followed at least by its value and the padding, so the load
// stays inside the buffer; the bytes past the quote do not take part).
// Azure writes them in this order, so the search in a point starts after
// the last one found there.
class PointKeys {
 public:
  explicit PointKeys(std::string_view member) {
    bool member_listed = false;
    for (std::string_view name : {"timeStamp", "average", "minimum", "maximum", "total", "count"}) {
      const Role role = name == "timeStamp" ? Role::kTime : name == member ? Role::kValue : Role::kOther;
      member_listed = member_listed || role == Role::kValue;
      add(name, role);
    }
    if (!member_listed) add(member, Role::kValue);
  }

  // A point begins: its first member is searched from the list's start.
  void Restart() { next_ = 0; }

  // The key at `p` (after its opening quote) when it is one of the list:
  // its role, and `p` moved past its closing quote.
  [[gnu::always_inline]] bool Match(const char*& p, Role* role) {
    uint64_t at[2];
    std::memcpy(at, p, sizeof at);
    for (size_t tried = 0, i = next_; tried < count_; ++tried, i = i + 1 == count_ ? 0 : i + 1) {
      const Key& k = keys_[i];
      if ((((at[0] ^ k.text[0]) & k.mask[0]) | ((at[1] ^ k.text[1]) & k.mask[1])) == 0) {
        p += k.length + 1;
        *role = k.role;
        next_ = i + 1 == count_ ? 0 : i + 1;
        return true;
      }
    }
    return false;
  }

 private:
  struct Key {
    uint64_t text[2];
    uint64_t mask[2];
    size_t length;
    Role role;
  };

  void add(std::string_view name, Role role) {
    if (name.size() + 1 > 16) return;  // matched by the scan instead
    char text[16] = {}, mask[16] = {};
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '"';
    std::memset(mask, 0xff, name.size() + 1);
    Key& k = keys_[count_++];
    std::memcpy(k.text, text, sizeof text);
    std::memcpy(k.mask, mask, sizeof mask);
    k.length = name.size();
    k.role = role;
  }

  Key keys_[7] = {};
  size_t count_ = 0;
  size_t next_ = 0;
};

}  // namespace

bool pointsCarryMore(const char* list, const char* end) {
  // Two commas before the first point ends; one inside a text only
  // misjudges the cost, never the reading. A long first point is judged by
  // its start.
  const size_t size = std::min<size_t>(256, static_cast<size_t>(end - list));
  const auto* close = static_cast<const char*>(std::memchr(list, '}', size));
  const char* stop = close ? close : list + size;
  const auto* comma = static_cast<const char*>(std::memchr(list, ',', static_cast<size_t>(stop - list)));
  return comma && std::memchr(comma + 1, ',', static_cast<size_t>(stop - comma - 1)) != nullptr;
}

bool readPlainPoints(const char* list, std::string_view member, AzureTimeReader& time_reader,
                     data::ColumnAppender<data::Time>& times, data::ColumnAppender<double>& values) {
  constexpr std::string_view kTimeStamp = "timeStamp";
  PointKeys keys(member);
  PointBlock block(times, values);
  const char* p = list;
  if (*p != '[') return false;
  p = skipSpace(p + 1);
  if (*p == ']') return true;
  for (;;) {
    if (*p != '{') return false;
    p = skipSpace(p + 1);
    keys.Restart();
    data::Time ts{};
    bool has_time = false;
    double value = 0;
    bool has_value = false;
    for (;;) {
      if (*p != '"') return false;
      ++p;
      Role role;
      if (!keys.Match(p, &role)) {
        const char* key_start = p;
        // Stage one matched every quote, so the key ends inside the document.
        while (*p != '"' && *p != '\\') ++p;
        if (*p != '"') return false;  // an escape: the general decoder unescapes it
        const std::string_view key(key_start, static_cast<size_t>(p - key_start));
        // The time or the value under another spelling (another letter case,
        // a name too long for the list) is left to the general decoder.
        if (base::EqualFold(key, kTimeStamp) || base::EqualFold(key, member)) return false;
        role = Role::kOther;
        ++p;
      }
      p = skipSpace(p);
      if (*p != ':') return false;
      p = skipSpace(p + 1);
      if (role == Role::kTime) {
        // A quote, Azure's 20 bytes, a quote; the bytes read lie within the
        // document's padding even where the document ends early.
        if (*p != '"' || !time_reader.Read(p + 1, &ts) || p[21] != '"') return false;
        has_time = true;
        p += 22;
      } else if (role == Role::kValue) {
        if (isNull(p)) {
          has_value = false;
          p += 4;
        } else {
          const char* end = numberEnd(p);
          if (!end) return false;
          // simdjson's own reading, so a value reads as the general decoder
          // reads it; a number beyond a double is left to that decoder.
          auto parsed = simdjson::builtin::numberparsing::parse_double(reinterpret_cast<const uint8_t*>(p));
          if (parsed.error()) return false;
          value = parsed.value_unsafe();
          has_value = true;
          p = end;
        }
      } else if (isNull(p)) {
        p += 4;
      } else {
        p = numberEnd(p);  // an unused aggregation; anything but a number is left to the general decoder
        if (!p) return false;
      }
      p = skipSpace(p);
      if (*p == ',') {
        p = skipSpace(p + 1);
        continue;
      }
      if (*p != '}') return false;
      p = skipSpace(p + 1);
      break;
    }
    if (!has_time) return false;
    block.Add(ts, value, has_value);
    if (*p == ',') {
      p = skipSpace(p + 1);
      continue;
    }
    return *p == ']';
  }
}

}  // namespace kv::azmon::metrics
