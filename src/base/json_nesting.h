#pragma once
// One bound on how deeply JSON from outside the process may nest. Every
// reader that walks a value by recursion (building a document, writing one
// out, printing it) relies on it, so that no answer can exhaust a stack; the
// few that walk text without recursion check it too, so that a too deep value
// reads the same everywhere.
#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/error.h"

namespace kv::base {

// Values may nest this many lists and objects inside one another; the
// outermost list or object is the first level.
inline constexpr size_t kMaxJSONNesting = 1000;

extern const ErrorKind kJSONTooDeep;

// "JSON value nested deeper than 1000 levels": a fault of whoever sent the
// document, so marked "downstream".
Error JSONNestingError();
bool IsJSONNestingError(const Error& err);

// How many lists and objects the text opens inside one another at most,
// counting brackets outside strings without recursion. Exact for valid JSON;
// for other text only an estimate (it is refused anyway).
size_t JSONTextNesting(std::string_view text);

// The nesting error when the text nests deeper than the limit.
Status CheckJSONTextNesting(std::string_view text);

// For scanners of JSON text: `p` is just past a string's opening quote; the
// place just past its closing quote (the first one not escaped by an odd run
// of backslashes), or null when the text ends first.
inline const char* SkipJSONStringRest(const char* p, const char* end) {
  for (;;) {
    const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (!q) return nullptr;
    const char* b = q;
    while (b > p && b[-1] == '\\') --b;
    p = q + 1;
    if (((q - b) & 1) == 0) return p;
  }
}

}  // namespace kv::base
