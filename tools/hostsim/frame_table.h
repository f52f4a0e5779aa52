#pragma once
// Frames in their JSON form, printed as readable tables.
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostsim {

// A heading line (name, refId, row count), notices of the frame's meta, its
// preferred visualisation and Azure Portal link, the display name, unit and
// link titles of each field's config, and one table row per frame row up to
// `max_rows` (then a line counting the rows left out). Times are shown in
// RFC 3339 (UTC), NaN and infinities by name, nulls as "null"; a labelled
// field shows its labels after the name.
inline constexpr size_t kDefaultMaxRows = 20;
kv::Result<std::string> RenderJSONFrame(std::string_view json, size_t max_rows = kDefaultMaxRows);

}  // namespace hostsim
