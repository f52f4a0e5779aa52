#pragma once
// A frame: an ordered list of fields of equal length (the rows), a name, the
// reference ID of the query that produced it and optional metadata.
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sdk/data/field.h"
#include "sdk/data/frame_meta.h"
#include "sdk/data/time_series_schema.h"

namespace kv::sdk::data {

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::string name, std::vector<std::shared_ptr<Field>> fields = {})
      : Name(std::move(name)), Fields(std::move(fields)) {}

  std::string Name;
  std::vector<std::shared_ptr<Field>> Fields;
  std::string RefID;
  std::shared_ptr<FrameMeta> Meta;

  // Length of the first field (0 without fields).
  size_t Rows() const;
  // The common length of all fields, or "frame's field at index %v is nil" /
  // "frame has different field lengths, field 0 is len %v but field %v is len %v".
  Result<size_t> RowLen() const;

  // Fails without changing anything when the count differs from the fields'.
  Status SetFieldNames(const std::vector<std::string>& names);

  // Row operations: the i-th value goes to the i-th field.
  template <typename... A>
  void AppendRow(A&&... values) {
    checkArity(sizeof...(A));
    size_t i = 0;
    (field(i++).Append(std::forward<A>(values)), ...);
  }
  template <typename... A>
  void InsertRow(size_t row, A&&... values) {
    checkArity(sizeof...(A));
    size_t i = 0;
    (field(i++).Insert(row, std::forward<A>(values)), ...);
  }
  template <typename... A>
  void SetRow(size_t row, A&&... values) {
    checkArity(sizeof...(A));
    size_t i = 0;
    (field(i++).Set(row, std::forward<A>(values)), ...);
  }
  void AppendRowValues(const std::vector<Value>& values);
  void DeleteRow(size_t row);
  std::vector<Value> RowCopy(size_t row) const;

  // Cell operations by (field index, row).
  Value At(size_t field_idx, size_t row) const { return field(field_idx).At(row); }
  Value CopyAt(size_t field_idx, size_t row) const { return field(field_idx).CopyAt(row); }
  bool NilAt(size_t field_idx, size_t row) const { return field(field_idx).NilAt(row); }
  std::pair<Value, bool> ConcreteAt(size_t field_idx, size_t row) const { return field(field_idx).ConcreteAt(row); }
  template <typename A>
  void Set(size_t field_idx, size_t row, A&& v) {
    field(field_idx).Set(row, std::forward<A>(v));
  }
  template <typename A>
  void SetConcrete(size_t field_idx, size_t row, A&& v) {
    field(field_idx).Set(row, std::forward<A>(v));
  }

  void Extend(size_t n);
  // Makes room for n rows in every field without changing the lengths.
  void SetRowCapacity(size_t n);
  void Clear();

  // Indices, in field order, of the fields whose type is one of `types`.
  std::vector<int> TypeIndices(std::initializer_list<FieldType> types) const;
  // The first field named exactly `name` and its index, or (null, -1).
  std::pair<std::shared_ptr<Field>, int> FieldByName(std::string_view name) const;

  Frame& SetMeta(std::shared_ptr<FrameMeta> meta) {
    Meta = std::move(meta);
    return *this;
  }
  Frame& SetMeta(FrameMeta meta) { return SetMeta(std::make_shared<FrameMeta>(std::move(meta))); }
  Frame& SetRefID(std::string id) {
    RefID = std::move(id);
    return *this;
  }
  // Creates the meta record when absent.
  void AppendNotices(std::vector<Notice> notices);
  void AppendNotices(Notice notice) { AppendNotices(std::vector<Notice>{std::move(notice)}); }
  // The frame type and version of the meta record (empty and 0.0 without one).
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;

  // Not a series without fields, without a time field or without value
  // fields; long with at least one text or boolean (factor) field, else wide.
  data::TimeSeriesSchema TimeSeriesSchema() const;

  // Same name and refId, no meta, and per field an empty field of the same
  // type and name with a copy of its labels.
  std::shared_ptr<Frame> EmptyCopy() const;

 private:
  Field& field(size_t i) const;
  void checkArity(size_t n) const;
};

using Frames = std::vector<std::shared_ptr<Frame>>;

template <typename... F>
std::shared_ptr<Frame> NewFrame(std::string name, F&&... fields) {
  return std::make_shared<Frame>(std::move(name), std::vector<std::shared_ptr<Field>>{std::forward<F>(fields)...});
}

// A frame with one unnamed field per type, each of n zero or null rows.
std::shared_ptr<Frame> NewFrameOfFieldTypes(std::string name, size_t n, const std::vector<FieldType>& types);

}  // namespace kv::sdk::data
