#include "base/json_reader.h"

#include <cmath>

#include <simdjson.h>

#include "base/format.h"

namespace kv::base {

namespace {

// Documents up to this size (query models, settings) are read by a parser
// each thread keeps; larger ones get a parser of their own, so that no
// thread holds on to buffers several times a large document's size.
constexpr size_t kKeptParserLimit = 16 << 10;

// The value of a simdjson element as nlohmann's own parser builds it:
// non-negative integers unsigned, the last of repeated keys kept. False
// for a negative zero, which simdjson reads as a float whatever its text
// and nlohmann as an integer when written "-0".
bool convert(simdjson::dom::element e, nlohmann::json& out) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array list;
      if (e.get_array().get(list) != simdjson::SUCCESS) return false;
      out = nlohmann::json::array();
      for (simdjson::dom::element child : list) {
        out.push_back(nullptr);
        if (!convert(child, out.back())) return false;
      }
      return true;
    }
    case element_type::OBJECT: {
      simdjson::dom::object members;
      if (e.get_object().get(members) != simdjson::SUCCESS) return false;
      out = nlohmann::json::object();
      for (simdjson::dom::key_value_pair member : members) {
        if (!convert(member.value, out[std::string(member.key)])) return false;
      }
      return true;
    }
    case element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      if (v >= 0) {
        out = static_cast<uint64_t>(v);
      } else {
        out = v;
      }
      return true;
    }
    case element_type::UINT64: out = e.get_uint64().value_unsafe(); return true;
    case element_type::DOUBLE: {
      const double v = e.get_double().value_unsafe();
      out = v;
      return v != 0 || !std::signbit(v);
    }
    case element_type::STRING: out = std::string(e.get_string().value_unsafe()); return true;
    case element_type::BOOL: out = e.get_bool().value_unsafe(); return true;
    case element_type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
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

// simdjson finds the structure many times faster than nlohmann's lexer,
// which builds every token a byte at a time. What simdjson refuses (syntax
// errors, but also integers beyond 64 bits and very deep nesting, which
// nlohmann accepts) goes to nlohmann's parser, so results and error texts
// stay nlohmann's.
Result<nlohmann::json> ParseJSON(std::string_view text) {
  auto parseWith = [text](simdjson::dom::parser& parser) -> Result<nlohmann::json> {
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return parseSlowly(text);
    nlohmann::json out;
    if (!convert(root, out)) return parseSlowly(text);
    return out;
  };
  if (text.size() <= kKeptParserLimit) {
    thread_local simdjson::dom::parser kept;
    return parseWith(kept);
  }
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
