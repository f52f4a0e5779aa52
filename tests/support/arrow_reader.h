#pragma once
// Decodes Arrow IPC files with an independent implementation (Apache Arrow
// for JavaScript, run by tests/arrow/read.mjs under Node.js), so tests can
// check that what the plugin writes is read back by someone else's reader.
//
// The result is the reader's JSON document:
//   format ("file"), metadataVersion (4 = V5), recordBatches, numRows,
//   schema.metadata: [[key, value], ...] in stored order,
//   schema.fields[i]: name, type ("Int64", "Uint16", "Float64", "Utf8",
//     "Binary", "Bool", "Timestamp[NANOSECOND]", ...), nullable,
//     metadata: [[key, value], ...],
//   columns[i]: nullCount, values (64-bit integers and timestamps in
//     nanoseconds as decimal strings, NaN/infinities as "NaN", "Infinity",
//     "-Infinity", null for null rows).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kv::test {

kv::Result<nlohmann::json> ReadArrowIndependently(std::string_view blob);

// The value of `key` in a metadata list of that document ([[key, value], ...]),
// or "(absent)".
std::string ArrowMetadata(const nlohmann::json& list, std::string_view key);

}  // namespace kv::test
