/*
 * Applies row operations to a table stored by column: a row has no object of its own, so a row
 * call walks Fields and hands the same row index or count to each field. Access in those walks
 * goes through field(), which turns a bad index or a null entry into a logic_error, while RowLen
 * and the count check in SetFieldNames report through Result and Status. Lookups by name or type
 * skip null entries. Only RowLen compares column lengths, so code that needs a rectangular frame
 * has to ask it first.
 */
#include "sdk/data/frame.h"

#include <algorithm>

namespace kv::sdk::data {

// Const, yet returns a mutable Field: a const frame fixes the list of pointers, not the fields
// behind them.
Field& Frame::field(size_t i) const {
  if (i >= Fields.size()) {
    throw std::logic_error("field index " + std::to_string(i) + " out of range for a frame of " +
                           std::to_string(Fields.size()) + " fields");
  }
  if (!Fields[i]) throw std::logic_error("frame's field at index " + std::to_string(i) + " is nil");
  return *Fields[i];
}

// Runs before the first field is touched, so a row of the wrong width leaves all columns at their
// old length.
void Frame::checkArity(size_t n) const {
  if (n != Fields.size()) {
    throw std::logic_error("row of " + std::to_string(n) + " values given to a frame of " +
                           std::to_string(Fields.size()) + " fields");
  }
}

// A null first field also counts as 0 rows, and uneven columns go unnoticed here.
size_t Frame::Rows() const {
  if (Fields.empty() || !Fields[0]) return 0;
  return Fields[0]->Len();
}

Result<size_t> Frame::RowLen() const {
  if (Fields.empty()) return 0;
  size_t len = 0;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (!Fields[i] || !Fields[i]->HasVector()) {
      return Fail("frame's field at index " + std::to_string(i) + " is nil");
    }
    if (i == 0) {
      len = Fields[0]->Len();
    } else if (Fields[i]->Len() != len) {
      return Fail("frame has different field lengths, field 0 is len " + std::to_string(len) + " but field " +
                  std::to_string(i) + " is len " + std::to_string(Fields[i]->Len()));
    }
  }
  return len;
}

Status Frame::SetFieldNames(const std::vector<std::string>& names) {
  if (names.size() != Fields.size()) {
    return Fail("can not set field names, number of names " + std::to_string(names.size()) +
                " does not match frame field length " + std::to_string(Fields.size()));
  }
  for (size_t i = 0; i < names.size(); ++i) field(i).Name = names[i];
  return {};
}

void Frame::AppendRowValues(const std::vector<Value>& values) {
  checkArity(values.size());
  for (size_t i = 0; i < values.size(); ++i) field(i).Append(values[i]);
}

void Frame::DeleteRow(size_t row) {
  for (size_t i = 0; i < Fields.size(); ++i) field(i).Delete(row);
}

std::vector<Value> Frame::RowCopy(size_t row) const {
  std::vector<Value> out;
  out.reserve(Fields.size());
  for (size_t i = 0; i < Fields.size(); ++i) out.push_back(field(i).CopyAt(row));
  return out;
}

void Frame::Extend(size_t n) {
  for (size_t i = 0; i < Fields.size(); ++i) field(i).Extend(n);
}

void Frame::SetRowCapacity(size_t n) {
  for (size_t i = 0; i < Fields.size(); ++i) {
    Field& f = field(i);
    // Grow takes the extra room, not the total: n = 100 with 30 rows asks for 70. The test also
    // keeps the unsigned subtraction from wrapping when n is below the length.
    if (n > f.Len()) f.Grow(n - f.Len());
  }
}

void Frame::Clear() {
  for (size_t i = 0; i < Fields.size(); ++i) field(i).Clear();
}

std::vector<int> Frame::TypeIndices(std::initializer_list<FieldType> types) const {
  std::vector<int> out;
  for (size_t i = 0; i < Fields.size(); ++i) {
    // The match is exact, so a caller that wants both members of a pair must list both, such as
    // kTime and kNullableTime.
    if (Fields[i] && std::find(types.begin(), types.end(), Fields[i]->Type()) != types.end()) {
      out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

std::pair<std::shared_ptr<Field>, int> Frame::FieldByName(std::string_view name) const {
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i] && Fields[i]->Name == name) return {Fields[i], static_cast<int>(i)};
  }
  return {nullptr, -1};
}

void Frame::AppendNotices(std::vector<Notice> notices) {
  // Meta is shared, so notices added to an existing record show up for everyone holding it. An
  // empty list still creates the record.
  if (!Meta) Meta = std::make_shared<FrameMeta>();
  for (auto& n : notices) Meta->Notices.push_back(std::move(n));
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  if (!Meta) return {FrameType(), FrameTypeVersion{}};
  return {Meta->Type, Meta->TypeVersion};
}

std::shared_ptr<Frame> Frame::EmptyCopy() const {
  auto out = std::make_shared<Frame>(Name);
  out->RefID = RefID;
  out->Fields.reserve(Fields.size());
  for (size_t i = 0; i < Fields.size(); ++i) {
    const Field& f = field(i);
    // Absent labels stay absent rather than becoming an empty set, and a field without a vector
    // gets none here either.
    out->Fields.push_back(std::make_shared<Field>(
        f.Name, f.Labels ? std::optional<Labels>(f.Labels->Copy()) : std::nullopt,
        f.HasVector() ? Vector(f.Type()) : Vector()));
  }
  return out;
}

std::shared_ptr<Frame> NewFrameOfFieldTypes(std::string name, size_t n, const std::vector<FieldType>& types) {
  auto frame = std::make_shared<Frame>(std::move(name));
  frame->Fields.reserve(types.size());
  for (FieldType t : types) frame->Fields.push_back(NewFieldFromFieldType(t, n));
  return frame;
}

}  // namespace kv::sdk::data
