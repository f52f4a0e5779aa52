#pragma once
// The JSON form of a frame: {"schema": {...}, "data": {...}}, or one of the
// two parts alone.
#include <string>

#include "base/error.h"
#include "base/json_writer.h"
#include "sdk/data/frame.h"

namespace kv::sdk::data {

enum class FrameInclude { kAll = 1, kDataOnly = 2, kSchemaOnly = 3 };

// The whole form (schema and data).
Result<std::string> MarshalJSON(const Frame& frame);
// The parts that `include` names. A row-length error (or a JSON field that
// holds no valid document) fails the encoding; nothing is returned then.
Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);
// Writes the form as one value of `w` (for frames nested in other records).
// On error `w` holds a partial value and must be dropped.
Status WriteJSON(base::JsonWriter& w, const Frame& frame, FrameInclude include = FrameInclude::kAll);

}  // namespace kv::sdk::data
