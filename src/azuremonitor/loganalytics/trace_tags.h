#pragma once
// The "serviceTags" and "tags" cells of trace results: a JSON object in a
// text, turned into a list of {"value": ..., "key": ...} records sorted by key.
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::azmon::loganalytics {

// `text` holds a JSON object; members whose value is null or the empty text
// are left out. Fails with "failed to unmarshal trace tags: %s" when `text`
// is not a JSON object. Numbers are written as the float64 form of their
// value, as the trace views read them.
Result<std::string> ConvertTraceTags(std::string_view text);

}  // namespace kv::azmon::loganalytics
