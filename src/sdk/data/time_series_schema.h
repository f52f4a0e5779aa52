#pragma once
// The time series shape of a frame (see Frame::TimeSeriesSchema).
#include <string_view>
#include <vector>

namespace kv::sdk::data {

enum class TimeSeriesType { kNot = 0, kLong = 1, kWide = 2 };
std::string_view TimeSeriesTypeString(TimeSeriesType t);  // "not", "long", "wide"

struct TimeSeriesSchema {
  TimeSeriesType Type = TimeSeriesType::kNot;
  int TimeIndex = -1;         // the first time field
  bool TimeIsNullable = false;
  std::vector<int> ValueIndices;   // neither the time field nor a factor, ascending
  std::vector<int> FactorIndices;  // text and boolean fields, ascending
};

}  // namespace kv::sdk::data
