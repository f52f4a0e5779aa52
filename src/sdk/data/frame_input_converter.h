#pragma once
// Builds a frame from raw input values with a conversion per column.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "sdk/data/frame.h"

namespace kv::sdk::data {

// Raw is the type of the input values (by default a Value).
template <typename Raw = Value>
struct FieldConverter {
  FieldType OutputFieldType = FieldType::kUnknown;
  // Optional: raw value to a value of the output type (or null), or an error.
  std::function<Result<Value>(const Raw&)> Converter;
};

template <typename Raw = Value>
class FrameInputConverter {
 public:
  // A frame with one unnamed field per converter, of its output type and
  // `rows` rows of zero or null values.
  FrameInputConverter(std::vector<FieldConverter<Raw>> converters, size_t rows)
      : converters_(std::move(converters)) {
    std::vector<FieldType> types;
    types.reserve(converters_.size());
    for (const auto& c : converters_) types.push_back(c.OutputFieldType);
    frame_ = NewFrameOfFieldTypes("", rows, types);
  }

  // Converts `raw` with the field's converter and stores the result; a
  // conversion error is returned unchanged and nothing is stored. Without a
  // converter the raw value is stored as it is.
  Status Set(size_t field_idx, size_t row, const Raw& raw) {
    if (field_idx >= converters_.size()) {
      throw std::logic_error("field index " + std::to_string(field_idx) + " out of range");
    }
    const auto& conv = converters_[field_idx].Converter;
    if (conv) {
      Result<Value> v = conv(raw);
      if (!v) return Fail(v.error());
      frame_->Fields[field_idx]->Set(row, *v);
      return {};
    }
    if constexpr (std::is_convertible_v<const Raw&, Value>) {
      frame_->Fields[field_idx]->Set(row, Value(raw));
      return {};
    } else {
      throw std::logic_error("field " + std::to_string(field_idx) +
                             " has no converter and its raw values are not frame values");
    }
  }

  const std::shared_ptr<data::Frame>& Frame() const { return frame_; }
  const std::vector<FieldConverter<Raw>>& Converters() const { return converters_; }

 private:
  std::shared_ptr<data::Frame> frame_;
  std::vector<FieldConverter<Raw>> converters_;
};

template <typename Raw = Value>
FrameInputConverter<Raw> NewFrameInputConverter(std::vector<FieldConverter<Raw>> converters, size_t rows) {
  return FrameInputConverter<Raw>(std::move(converters), rows);
}

}  // namespace kv::sdk::data
