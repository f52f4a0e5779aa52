#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"

namespace kv::base {

namespace {
// The bytes written as they are: printable ASCII other than the quote, the
// backslash and the HTML-sensitive "<", ">" and "&".
struct PlainBytes {
  // Entries from 0x80 up stay false, which sends those bytes to the UTF-8 check; 0x7F counts as
  // plain.
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  }
};
constexpr PlainBytes kPlain;

// Whether the eight bytes at `p` are all plain: each is at least 0x20 and
// below 0x80, and none is one of the five written escaped. Each test finds
// whether any byte matches, which is all that is asked.
bool plainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto anyZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t bad = (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | anyZero(w ^ ('"' * kOnes)) |
                       anyZero(w ^ ('\\' * kOnes)) | anyZero(w ^ ('<' * kOnes)) | anyZero(w ^ ('>' * kOnes)) |
                       anyZero(w ^ ('&' * kOnes));
  return bad == 0;
}

// How many of the `n` bytes at `p` are plain, counted in whole blocks:
// sixteen at a time where the vector unit allows, then eight. The bytes
// after the last whole plain block are left to the caller.
size_t plainBlocks(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Short texts (most keys) skip setting up the comparisons.
  if (n >= 16) {
    const __m128i below = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  less = _mm_set1_epi8('<'), greater = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // Compared as signed bytes, 0x80 and above are below 0x20 too.
      const __m128i bad = _mm_or_si128(
          _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, quote)),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, less)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, amp))));
      if (_mm_movemask_epi8(bad) != 0) break;
      i += 16;
    }
  }
#endif
  while (i + 8 <= n && plainWord(p + i)) i += 8;
  return i;
}

// Whether all `n` bytes at `p` are plain. The last block is read where it
// ends, overlapping the one before, and a text shorter than a word is read
// padded with plain bytes: no byte is looked at one at a time.
bool allPlain(const char* p, size_t n) {
  if (n < 8) {
    char word[8];
    std::memset(word, 'a', sizeof word);
    if (n > 0) std::memcpy(word, p, n);
    return plainWord(word);
  }
  if (n < 16) return plainWord(p) && plainWord(p + n - 8);
  const size_t blocks = plainBlocks(p, n);
  if (blocks == n) return true;
  // plainBlocks stops at a bad block or at the last whole one; the bytes past
  // it are fewer than eight only when it reached the end plain.
  return n - blocks < 8 && plainWord(p + n - 8);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  // Most texts (keys, names, identifiers) need no escape: written quoted
  // in one step.
  if (allPlain(s.data(), s.size())) {
    const size_t at = out.size();
    out.append(s.size() + 2, '"');
    if (!s.empty()) std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes, such as long links, go a block at a time.
    i += plainBlocks(s.data() + i, s.size() - i);
    if (i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (kPlain.plain[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    // Multi-byte: validate, keep valid runes, escape line/paragraph separators.
    int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    char32_t cp = 0;
    if (ok) {
      cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (int k = 1; k < len && ok; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        ok = (c & 0xC0) == 0x80;
        cp = (cp << 6) | (c & 0x3F);
      }
      ok = ok && !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF));
    }
    if (!ok) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(s.size());
  out.push_back('"');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const size_t level = depth_ - 1;
  if (level < 64) {
    const uint64_t bit = uint64_t{1} << level;
    if (!(first_ & bit)) out_.push_back(',');
    first_ &= ~bit;
  } else {
    if (!deep_.back()) out_.push_back(',');
    deep_.back() = false;
  }
}

void JsonWriter::Open() {
  if (depth_ < 64) {
    first_ |= uint64_t{1} << depth_;
  } else {
    deep_.push_back(true);
  }
  ++depth_;
}

void JsonWriter::Close() {
  if (depth_ == 0) return;
  --depth_;
  if (depth_ >= 64) deep_.pop_back();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  Open();
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  Close();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  Open();
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  Close();
  return *this;
}

// The comma belongs before the key, so it is settled here, and exactly one value call must follow.
JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJSONString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJSONString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  AppendDecimal(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  AppendDecimal(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  if (std::isnan(value) || std::isinf(value)) {
    out_.append("null");
  } else {
    out_.append(FormatJSONFloat(value));
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

// The text is not checked or escaped; it has to be one complete JSON value for the output to stay
// valid.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

namespace {
// A template so that the sorted and the insertion-ordered document types share one walk. It
// recurses once per nesting level, and kinds with no JSON form, such as binary, become null.
template <typename J>
void WriteAny(JsonWriter& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: w.Null(); break;
    case nlohmann::json::value_t::boolean: w.Bool(v.template get<bool>()); break;
    case nlohmann::json::value_t::number_integer: w.Int(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: w.Uint(v.template get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: w.Double(v.template get<double>()); break;
    case nlohmann::json::value_t::string: w.String(v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteAny(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteAny(w, it.value());
      }
      w.EndObject();
      break;
    default: w.Null();
  }
}
}  // namespace

void WriteJSONValue(JsonWriter& w, const nlohmann::json& v) { WriteAny(w, v); }
void WriteJSONValue(JsonWriter& w, const nlohmann::ordered_json& v) { WriteAny(w, v); }

}  // namespace kv::base
