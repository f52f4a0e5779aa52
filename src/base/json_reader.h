#pragma once
// Reading JSON documents the way the plugin reads settings and query models:
// keys match without regard to letter case (an exact match wins), unknown
// keys are ignored, and a value of the wrong type is an error, never a crash.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace simdjson::dom {
class element;
class parser;
}  // namespace simdjson::dom

namespace kv::base {

// Parses text; a syntax error gives an error naming the position, a value
// nested deeper than kMaxJSONNesting (base/json_nesting.h) the nesting error.
Result<nlohmann::json> ParseJSON(std::string_view text);

// The simdjson parser this thread keeps for documents of up to 16 KiB, the
// one ParseJSON reads them with, or null for a longer text. It refuses with
// simdjson::DEPTH_ERROR values nested more than one level deeper than
// kMaxJSONNesting (more than 2 * kMaxJSONNesting bytes long, then); one
// level past the bound is the reader's to refuse. What it parsed stays
// valid until the thread's next parse with it.
simdjson::dom::parser* KeptJSONParser(size_t text_size);

// A parsed value as ParseJSON builds it from the same text, except that an
// integer 0 is always unsigned: `saw_zero` tells that the value holds one,
// which the text may have written "-0" (see HasNegativeIntegerZero).
nlohmann::json JSONFromElement(const simdjson::dom::element& e, bool& saw_zero);
// Whether the text holds the number "-0" (no fraction, no exponent) outside
// strings, which ParseJSON types as a signed integer.
bool HasNegativeIntegerZero(std::string_view text);

// The member of `obj` named `key` (exact match first, then case-insensitive),
// or null when `obj` is not an object or has no such member.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

// The default text form of a decoded value as error texts print it ("%v"):
// "<nil>" for null, numbers in their shortest form, text as it is, lists as
// "[a b]", objects as "map[k:v]" with keys ascending. It recurses once per
// level: give it values ParseJSON read, which nest no deeper than the limit.
std::string GoValueText(const nlohmann::json& v);

}  // namespace kv::base
