/*
 * Measures nesting in one pass with a depth counter, and turns a result past the limit into one
 * shared error, whose kind IsJSONNestingError looks for.
 */
#include "base/json_nesting.h"

#include <string>

namespace kv::base {

const ErrorKind kJSONTooDeep{"JSON nested too deeply"};

Error JSONNestingError() {
  static const Error err = Error::WithSource(
      ErrorSource::kDownstream,
      Error::New("JSON value nested deeper than " + std::to_string(kMaxJSONNesting) + " levels").WithKind(kJSONTooDeep));
  return err;
}

bool IsJSONNestingError(const Error& err) { return IsKind(err, kJSONTooDeep); }

size_t JSONTextNesting(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t depth = 0, deepest = 0;
  while (p < end) {
    switch (*p++) {
      case '"':
        p = SkipJSONStringRest(p, end);
        if (!p) return deepest;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        // A stray closer at depth zero is ignored, as the unsigned counter would wrap: "]][" still
        // gives 1.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Status CheckJSONTextNesting(std::string_view text) {
  // Exactly 1000 levels pass; 1001 fail.
  if (JSONTextNesting(text) > kMaxJSONNesting) return Fail(JSONNestingError());
  return {};
}

}  // namespace kv::base
