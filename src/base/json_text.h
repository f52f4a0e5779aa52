#pragma once
// Small facts of JSON text, for the readers that check tokens the parser
// hands over as raw text (numbers are kept as their decimal text).
#include <string_view>

namespace kv::base {

// Whether `s` is exactly one JSON number (any size: it need not fit a double).
bool IsJSONNumber(std::string_view s);

// Drops JSON blanks from the end (raw tokens carry the blanks after them).
std::string_view TrimJSONSpace(std::string_view s);

}  // namespace kv::base
