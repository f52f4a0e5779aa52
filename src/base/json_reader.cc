#include "base/json_reader.h"

#include <simdjson.h>

#include "base/format.h"
#include "base/json_nesting.h"

namespace kv::base {

namespace {

// Documents up to this size (query models, settings) are read by a parser
// each thread keeps; larger ones get a parser of their own, so that no
// thread holds on to buffers several times a large document's size.
constexpr size_t kKeptParserLimit = 16 << 10;

enum class Converted { kDone, kElsewhere, kTooDeep };

// What one conversion learnt about the document besides its value.
struct Conversion {
  bool saw_zero = false;  // an integer 0, which may have been written "-0"
};

// The value of a simdjson element as nlohmann's own parser builds it:
// non-negative integers unsigned, the last of repeated keys kept. `levels`
// is how many lists and objects enclose `e`.
Converted convert(simdjson::dom::element e, nlohmann::json& out, size_t levels, Conversion& seen) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      if (levels + 1 > kMaxJSONNesting) return Converted::kTooDeep;
      simdjson::dom::array list;
      if (e.get_array().get(list) != simdjson::SUCCESS) return Converted::kElsewhere;
      out = nlohmann::json::array();
      for (simdjson::dom::element child : list) {
        out.push_back(nullptr);
        if (auto c = convert(child, out.back(), levels + 1, seen); c != Converted::kDone) return c;
      }
      return Converted::kDone;
    }
    case element_type::OBJECT: {
      if (levels + 1 > kMaxJSONNesting) return Converted::kTooDeep;
      simdjson::dom::object members;
      if (e.get_object().get(members) != simdjson::SUCCESS) return Converted::kElsewhere;
      out = nlohmann::json::object();
      for (simdjson::dom::key_value_pair member : members) {
        if (auto c = convert(member.value, out[std::string(member.key)], levels + 1, seen); c != Converted::kDone) {
          return c;
        }
      }
      return Converted::kDone;
    }
    case element_type::INT64: {
      // simdjson reads "-0" as this same integer 0; nlohmann keeps it
      // signed. Which zero it was is only in the text (see ParseJSON).
      const int64_t v = e.get_int64().value_unsafe();
      if (v >= 0) {
        seen.saw_zero |= v == 0;
        out = static_cast<uint64_t>(v);
      } else {
        out = v;
      }
      return Converted::kDone;
    }
    case element_type::UINT64: out = e.get_uint64().value_unsafe(); return Converted::kDone;
    case element_type::DOUBLE: out = e.get_double().value_unsafe(); return Converted::kDone;
    case element_type::STRING: out = std::string(e.get_string().value_unsafe()); return Converted::kDone;
    case element_type::BOOL: out = e.get_bool().value_unsafe(); return Converted::kDone;
    case element_type::NULL_VALUE: out = nullptr; return Converted::kDone;
  }
  return Converted::kElsewhere;
}

// nlohmann's parser, which also names the position of a syntax error.
Result<nlohmann::json> parseSlowly(std::string_view text) {
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Re-parse with exceptions only to obtain the position for the message.
    try {
      auto again = nlohmann::json::parse(text.begin(), text.end());
      (void)again;
    } catch (const nlohmann::json::parse_error& e) {
      return Fail("invalid JSON at byte " + std::to_string(e.byte));
    } catch (const nlohmann::json::exception& e) {
      // A number too large for a double ("1e400"): what() starts with the
      // exception's id in brackets.
      std::string_view what = e.what();
      if (const size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
      return Fail("invalid JSON: " + std::string(what));
    }
    return Fail("invalid JSON");
  }
  return doc;
}

}  // namespace

bool HasNegativeIntegerZero(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      p = SkipJSONStringRest(p, end);
      if (!p) return false;
    } else if (c == '-' && p < end && *p == '0') {
      const char next = p + 1 < end ? p[1] : '\0';
      if (next != '.' && next != 'e' && next != 'E') return true;
    }
  }
  return false;
}

simdjson::dom::parser* KeptJSONParser(size_t text_size) {
  if (text_size > kKeptParserLimit) return nullptr;
  struct Kept {
    simdjson::dom::parser parser;
    // simdjson counts a scalar at the bottom as one more level, so this
    // takes every value within the bound, and a list or object of empty
    // lists or objects one level past it: the readers check for that.
    // It grows with the documents it reads, as simdjson's parsers do.
    bool ready = parser.allocate(1024, kMaxJSONNesting + 1) == simdjson::SUCCESS;
  };
  thread_local Kept kept;
  return kept.ready ? &kept.parser : nullptr;
}

nlohmann::json JSONFromElement(const simdjson::dom::element& e, bool& saw_zero) {
  nlohmann::json out;
  Conversion seen;
  // The kept parser bounds the nesting, so the conversion cannot run too deep.
  (void)convert(e, out, 0, seen);
  saw_zero = seen.saw_zero;
  return out;
}

// simdjson finds the structure many times faster than nlohmann's lexer,
// which builds every token a byte at a time. What simdjson refuses (syntax
// errors, but also integers beyond 64 bits, which nlohmann accepts) goes to
// nlohmann's parser, so results and error texts stay nlohmann's. Nesting
// deeper than kMaxJSONNesting is refused by either path: nlohmann would
// build such a document, and every recursive walk over it (its own dump()
// and copies included) could then exhaust the stack.
Result<nlohmann::json> ParseJSON(std::string_view text) {
  auto slowly = [text]() -> Result<nlohmann::json> {
    if (auto st = CheckJSONTextNesting(text); !st) return Fail(st.error());
    return parseSlowly(text);
  };
  auto parseWith = [&](simdjson::dom::parser& parser) -> Result<nlohmann::json> {
    simdjson::dom::element root;
    if (const auto e = parser.parse(text.data(), text.size()).get(root); e != simdjson::SUCCESS) {
      if (e == simdjson::DEPTH_ERROR) return Fail(JSONNestingError());
      return slowly();
    }
    nlohmann::json out;
    Conversion seen;
    switch (convert(root, out, 0, seen)) {
      case Converted::kTooDeep: return Fail(JSONNestingError());
      case Converted::kElsewhere: return slowly();
      case Converted::kDone: break;
    }
    if (seen.saw_zero && text.find("-0") != std::string_view::npos && HasNegativeIntegerZero(text)) return slowly();
    return out;
  };
  if (simdjson::dom::parser* kept = KeptJSONParser(text.size())) return parseWith(*kept);
  simdjson::dom::parser own;
  return parseWith(own);
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Lists as "[a b]", objects as "map[k:v ...]" with keys ascending.
std::string GoValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += " ";
        out += GoValueText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, member] : v.items()) {  // keys ascending
        if (!first) out += " ";
        first = false;
        out += key + ":" + GoValueText(member);
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

}  // namespace kv::base
