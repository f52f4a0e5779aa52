#pragma once
// Shape of a time series frame and the conversion of a long frame (one row
// per time and series) into a wide one (one time column, one value column per
// series, the series identity in field labels).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/data/frame.h"

namespace kv::sdk::data {

// The shape of a frame: Frame::TimeSeriesSchema() (time_series_schema.h).

enum class FillMode { kPrevious = 0, kNull = 1, kValue = 2 };
struct FillMissing {
  FillMode Mode = FillMode::kPrevious;
  double Value = 0;
};

// The error of a result larger than the cell limit (recognise it with
// Is(err, ErrWideCellLimit()) or IsKind(err, kWideCellLimitKind)).
extern const ErrorKind kWideCellLimitKind;
const Error& ErrWideCellLimit();

// How the wide rows are built. kDirect: without a fill, series are found by
// their factor values as they stand in the long columns (the next series
// guessed from the order of the last time), and each wide field grows only
// when a row of its series comes; with a fill, as kGeneral. kGeneral: every
// wide field gains each new row, and series are found by their JSON key.
// Both give the same frame or error; tests compare them.
enum class WideBuilding { kDirect, kGeneral };

// Converts a long frame; `limit` caps rows * fields of the result (0 or less:
// no cap). The input is left unchanged (its meta record is shared with the
// result and changed only on success).
Result<std::shared_ptr<Frame>> LongToWideWithLimit(const Frame& long_frame, const std::optional<FillMissing>& fill,
                                                   int64_t limit, WideBuilding building = WideBuilding::kDirect);

// Orders the fields of a wide frame: the time field first, then by name, then
// by labels (by the values of `keys` in order when given, else by the labels'
// text form); a stable sort.
Status SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys = {});

}  // namespace kv::sdk::data
