#pragma once
// The values of answer table cells: the kind of conversion a Kusto column
// type asks for, the field type it gives, and the readers of numbers and
// times from their JSON text, with the error texts of the service's
// reference client. Shared by both row readers (see response_table.h).
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "sdk/data/field_type.h"

namespace kv::azmon::loganalytics {

enum class CellKind { kString, kObject, kDatetime, kInt32, kInt64, kReal, kDecimal, kBool, kTraceTags };

// The kind of a Kusto column type, or "unsupported analytics column type <type>".
Result<CellKind> cellKind(std::string_view type);
sdk::data::FieldType fieldType(CellKind k);

// A signed decimal integer that fits Int, or the strconv.ParseInt error.
template <typename Int>
Result<Int> parseInt(std::string_view text);
extern template Result<int32_t> parseInt<int32_t>(std::string_view);
extern template Result<int64_t> parseInt<int64_t>(std::string_view);

// A 64-bit float from text the way a Go program's strconv.ParseFloat reads
// it: decimal forms, "inf"/"infinity" with a sign, "nan", hexadecimal with a
// binary exponent. Overflow fails; underflow gives zero or a denormal.
Result<double> parseFloat(std::string_view text);

// The day of the last date read, so that a column of times that share their
// date converts each date once.
struct DayCache {
  char date[10] = {};
  int64_t days = 0;
  bool set = false;
};

// "2006-01-02T15:04:05.999999999Z07:00": four-digit year, a fraction of any
// length (digits past the ninth are dropped), "Z" or a +hh:mm offset.
bool parseDatetime(std::string_view s, sdk::data::Time* out, DayCache* days = nullptr);

}  // namespace kv::azmon::loganalytics
