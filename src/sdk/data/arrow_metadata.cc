#include "sdk/data/arrow_metadata.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kv::sdk::data {
namespace {

// Flatbuffers are little-endian, and scalars are copied as they are in memory.
static_assert(std::endian::native == std::endian::little);

// Bytes that bring `size` to a multiple of `a` (a power of two).
constexpr size_t padding(size_t size, size_t a) { return (~size + 1) & (a - 1); }

// Vtable offsets of the fields written (slot n is at 4 + 2n).
namespace slot {
constexpr uint16_t kIntBitWidth = 4, kIntIsSigned = 6;
constexpr uint16_t kFloatPrecision = 4;
constexpr uint16_t kTimestampUnit = 4;
constexpr uint16_t kKeyValueKey = 4, kKeyValueValue = 6;
constexpr uint16_t kFieldName = 4, kFieldNullable = 6, kFieldTypeType = 8, kFieldType = 10, kFieldChildren = 14,
                   kFieldCustomMetadata = 16;
constexpr uint16_t kSchemaFields = 6, kSchemaCustomMetadata = 8;
constexpr uint16_t kBatchLength = 4, kBatchNodes = 6, kBatchBuffers = 8;
constexpr uint16_t kMessageVersion = 4, kMessageHeaderType = 6, kMessageHeader = 8, kMessageBodyLength = 10;
constexpr uint16_t kFooterVersion = 4, kFooterSchema = 6, kFooterDictionaries = 8, kFooterRecordBatches = 10;
}  // namespace slot

constexpr int16_t kMetadataV5 = 4;
constexpr uint8_t kHeaderSchema = 1, kHeaderRecordBatch = 3;
// Type union tags and the enums of their tables.
constexpr uint8_t kTypeInt = 2, kTypeFloatingPoint = 3, kTypeBinary = 4, kTypeUtf8 = 5, kTypeBool = 6,
                  kTypeTimestamp = 10;
constexpr int16_t kPrecisionSingle = 1, kPrecisionDouble = 2;
constexpr int16_t kNanosecond = 3;

constexpr size_t kFieldNodeSize = 16, kBufferSize = 16, kBlockSize = 24;
static_assert(sizeof(ArrowMetadataWriter::Node) == kFieldNodeSize);
static_assert(sizeof(ArrowMetadataWriter::Buffer) == kBufferSize);

}  // namespace

// ---- the back-to-front writer ---------------------------------------------------

void ArrowMetadataWriter::Back::Clear() {
  at_ = cap_;
  minalign_ = 1;
  vtables_.clear();
  kv_vtable_ = 0;
}

void ArrowMetadataWriter::Back::Trim(size_t keep) {
  if (cap_ <= keep) return;
  buf_.reset();
  cap_ = at_ = 0;
}

void ArrowMetadataWriter::Back::grow(size_t n) {
  const size_t used = cap_ - at_;
  size_t cap = std::max<size_t>(cap_ * 2, 2048);
  while (cap - used < n) cap *= 2;
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap);
  if (used) std::memcpy(bigger.get() + cap - used, buf_.get() + at_, used);
  buf_ = std::move(bigger);
  cap_ = cap;
  at_ = cap - used;
}

inline void ArrowMetadataWriter::Back::pad(size_t n) {
  constexpr uint64_t kZero = 0;
  std::memcpy(buf_.get() + at_ - sizeof kZero, &kZero, sizeof kZero);
  at_ -= n;
}

inline void ArrowMetadataWriter::Back::alignWithRoom(size_t a) {
  TrackAlign(a);
  pad(padding(Size(), a));
}

void ArrowMetadataWriter::Back::Skip(size_t n) {
  room(n);
  at_ -= n;
}

template <typename T>
inline uint32_t ArrowMetadataWriter::Back::Scalar(T v) {
  room(16);
  alignWithRoom(sizeof(T));
  at_ -= sizeof(T);
  std::memcpy(buf_.get() + at_, &v, sizeof(T));
  return Size();
}

inline uint32_t ArrowMetadataWriter::Back::Offset(uint32_t target) {
  room(16);
  alignWithRoom(sizeof(uint32_t));
  const uint32_t rel = Size() - target + sizeof(uint32_t);
  at_ -= sizeof rel;
  std::memcpy(buf_.get() + at_, &rel, sizeof rel);
  return Size();
}

template <size_t N>
inline uint32_t ArrowMetadataWriter::Back::Key(const char (&key)[N]) {
  constexpr size_t len = N - 1;
  room(N + 16);
  TrackAlign(sizeof(uint32_t));
  pad(padding(Size() + N, sizeof(uint32_t)) + 1);
  at_ -= len;
  std::memcpy(buf_.get() + at_, key, len);
  constexpr auto size = static_cast<uint32_t>(len);
  at_ -= sizeof size;
  std::memcpy(buf_.get() + at_, &size, sizeof size);
  return Size();
}

uint32_t ArrowMetadataWriter::Back::String(std::string_view s) {
  room(s.size() + 16);
  // Padded so that the bytes and their terminating zero end aligned for the
  // length before them.
  TrackAlign(sizeof(uint32_t));
  pad(padding(Size() + s.size() + 1, sizeof(uint32_t)) + 1);
  at_ -= s.size();
  if (!s.empty()) std::memcpy(buf_.get() + at_, s.data(), s.size());
  const auto len = static_cast<uint32_t>(s.size());
  at_ -= sizeof len;
  std::memcpy(buf_.get() + at_, &len, sizeof len);
  return Size();
}

uint32_t ArrowMetadataWriter::Back::Offsets(const uint32_t* targets, size_t n) {
  room(4 * n + 16);
  alignWithRoom(sizeof(uint32_t));
  for (size_t i = n; i > 0;) {
    const uint32_t rel = Size() - targets[--i] + sizeof(uint32_t);
    at_ -= sizeof rel;
    std::memcpy(buf_.get() + at_, &rel, sizeof rel);
  }
  const auto count = static_cast<uint32_t>(n);
  at_ -= sizeof count;
  std::memcpy(buf_.get() + at_, &count, sizeof count);
  return Size();
}

uint32_t ArrowMetadataWriter::Back::Structs(const void* bytes, size_t n, size_t size) {
  const size_t len = n * size;
  room(len + 16);
  if (len) {
    // Aligned for the structs' eight-byte members where they start; their
    // size is a multiple of eight, so the count before them is aligned too.
    TrackAlign(8);
    pad(padding(Size() + len, 8));
    at_ -= len;
    std::memcpy(buf_.get() + at_, bytes, len);
  }
  return Scalar(static_cast<uint32_t>(n));
}

uint32_t ArrowMetadataWriter::Back::EndTable(uint32_t start, const Slot* slots, size_t n) {
  constexpr size_t kStage = sizeof(Vtable::words);
  // The object starts with the distance to its vtable, filled in below.
  const uint32_t object = Scalar<int32_t>(0);
  room(kStage);
  uint16_t top = 0;
  for (size_t i = 0; i < n; ++i) top = std::max(top, slots[i].field);
  const size_t vt_size = std::max<size_t>(top + 2u, 4);
  // The vtable at the end of a zeroed stage: equal ones compare equal as
  // words, and a new one goes into place in one copy (what comes before it
  // lands in room not written yet).
  uint16_t stage[kStage / 2] = {};
  uint16_t* vt = stage + (kStage - vt_size) / 2;
  vt[0] = static_cast<uint16_t>(vt_size);
  vt[1] = static_cast<uint16_t>(object - start);
  for (size_t i = 0; i < n; ++i) vt[slots[i].field / 2] = static_cast<uint16_t>(object - slots[i].at);
  Vtable mine;
  std::memcpy(mine.words, stage, kStage);
  uint32_t use = 0;
  for (const Vtable& old : vtables_) {
    if (old.words[0] == mine.words[0] && old.words[1] == mine.words[1] && old.words[2] == mine.words[2]) {
      use = old.at;
      break;
    }
  }
  if (!use) {
    std::memcpy(buf_.get() + at_ - kStage, stage, kStage);
    at_ -= vt_size;
    use = mine.at = Size();
    vtables_.push_back(mine);
  }
  const int32_t to_vtable = static_cast<int32_t>(use) - static_cast<int32_t>(object);
  std::memcpy(fromEnd(object), &to_vtable, sizeof to_vtable);
  return object;
}

void ArrowMetadataWriter::Back::Finish(uint32_t root) {
  vtables_.clear();
  room(16);
  pad(padding(Size() + sizeof(uint32_t), minalign_));
  Offset(root);
}

// ---- tables -------------------------------------------------------------------------

// The fields of one table, added in the order the flatbuffers code generator
// adds them (largest scalars first, then from the last field to the first):
// that order fixes where each lands. Values equal to the field's default
// (zero, or no object) are left out.
class ArrowMetadataWriter::Table {
 public:
  explicit Table(Back& b) : b_(b), start_(b.Size()) {}
  void Offset(uint16_t field, uint32_t target) {
    if (target) slots_[n_++] = {field, b_.Offset(target)};
  }
  template <typename T>
  void Scalar(uint16_t field, T v) {
    if (v != T{}) slots_[n_++] = {field, b_.Scalar(v)};
  }
  uint32_t End() { return b_.EndTable(start_, slots_, n_); }

 private:
  Back& b_;
  uint32_t start_;
  Back::Slot slots_[8];
  size_t n_ = 0;
};

template <size_t N>
uint32_t ArrowMetadataWriter::keyValue(const char (&key)[N], std::string_view value) {
  const uint32_t k = schema_.Key(key);
  const uint32_t v = schema_.String(value);
  return schema_.KeyValue(k, v);
}

uint32_t ArrowMetadataWriter::Back::KeyValue(uint32_t key, uint32_t value) {
  const uint32_t at = Size();
  if (kv_vtable_ && at % sizeof(uint32_t) == 0) {
    // As the first one: the value's offset, the key's, then the distance to
    // the vtable, which is the first one's.
    room(12);
    auto put = [&](uint32_t distance, uint32_t v) { std::memcpy(fromEnd(distance), &v, sizeof v); };
    put(at + 4, at + 4 - value);
    put(at + 8, at + 8 - key);
    put(at + 12, static_cast<uint32_t>(static_cast<int32_t>(kv_vtable_) - static_cast<int32_t>(at + 12)));
    at_ -= 12;
    return Size();
  }
  const Slot slots[] = {{slot::kKeyValueValue, Offset(value)}, {slot::kKeyValueKey, Offset(key)}};
  const uint32_t object = EndTable(at, slots, std::size(slots));
  if (!kv_vtable_ && at % sizeof(uint32_t) == 0) {
    int32_t to_vtable = 0;
    std::memcpy(&to_vtable, fromEnd(object), sizeof to_vtable);
    kv_vtable_ = static_cast<uint32_t>(static_cast<int32_t>(object) + to_vtable);
  }
  return object;
}

void ArrowMetadataWriter::Trim(size_t keep) {
  for (Back* b : {&schema_, &batch_, &footer_}) b->Trim(keep);
  if (fields_.capacity() > 256) std::vector<uint32_t>().swap(fields_);
}

namespace {

struct ArrowType {
  uint8_t tag;
  uint32_t table;
};

}  // namespace

void ArrowMetadataWriter::WriteSchema(const Frame& frame, const std::string* meta,
                                      const std::vector<FieldMetaTexts>& field_texts) {
  Back& b = schema_;
  b.Clear();
  fields_.clear();
  // Metadata keys in ascending order.
  uint32_t kvs[3];
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    const Field& f = *frame.Fields[i];
    size_t n = 0;
    if (f.Config) kvs[n++] = keyValue("config", field_texts[i].config);
    if (f.Labels) kvs[n++] = keyValue("labels", field_texts[i].labels);
    kvs[n++] = keyValue("tstype", TypeClassString(f.Type()));
    const uint32_t md = b.Offsets(kvs, n);
    const uint32_t name = b.String(f.Name);
    const ArrowType type = [&]() -> ArrowType {
      auto integer = [&](int32_t bits, bool is_signed) {
        Table t(b);
        t.Scalar<int32_t>(slot::kIntBitWidth, bits);
        t.Scalar<uint8_t>(slot::kIntIsSigned, is_signed);
        return ArrowType{kTypeInt, t.End()};
      };
      auto floating = [&](int16_t precision) {
        Table t(b);
        t.Scalar<int16_t>(slot::kFloatPrecision, precision);
        return ArrowType{kTypeFloatingPoint, t.End()};
      };
      auto empty = [&](uint8_t tag) { return ArrowType{tag, Table(b).End()}; };
      switch (NonNullableType(f.Type())) {
        case FieldType::kInt8: return integer(8, true);
        case FieldType::kInt16: return integer(16, true);
        case FieldType::kInt32: return integer(32, true);
        case FieldType::kInt64: return integer(64, true);
        case FieldType::kUint8: return integer(8, false);
        case FieldType::kUint16: return integer(16, false);
        case FieldType::kUint32: return integer(32, false);
        case FieldType::kUint64: return integer(64, false);
        case FieldType::kEnum: return integer(16, false);
        case FieldType::kFloat32: return floating(kPrecisionSingle);
        case FieldType::kFloat64: return floating(kPrecisionDouble);
        case FieldType::kString: return empty(kTypeUtf8);
        case FieldType::kJSON: return empty(kTypeBinary);
        case FieldType::kBool: return empty(kTypeBool);
        default: {  // time: nanoseconds, no zone
          Table t(b);
          t.Scalar<int16_t>(slot::kTimestampUnit, kNanosecond);
          return ArrowType{kTypeTimestamp, t.End()};
        }
      }
    }();
    const uint32_t children = b.Offsets(nullptr, 0);
    Table t(b);
    t.Offset(slot::kFieldCustomMetadata, md);
    t.Offset(slot::kFieldChildren, children);
    t.Offset(slot::kFieldType, type.table);
    t.Offset(slot::kFieldName, name);
    t.Scalar<uint8_t>(slot::kFieldTypeType, type.tag);
    t.Scalar<uint8_t>(slot::kFieldNullable, f.Nullable());
    fields_.push_back(t.End());
  }
  const uint32_t fields = b.Offsets(fields_.data(), fields_.size());
  size_t n = 0;
  if (meta) kvs[n++] = keyValue("meta", *meta);
  kvs[n++] = keyValue("name", frame.Name);
  kvs[n++] = keyValue("refId", frame.RefID);
  const uint32_t md = b.Offsets(kvs, n);
  {
    Table t(b);  // little-endian is the default
    t.Offset(slot::kSchemaCustomMetadata, md);
    t.Offset(slot::kSchemaFields, fields);
    schema_table_ = t.End();
  }
  schema_tail_ = b.Size();
  schema_align_ = b.MinAlign();
  Table m(b);
  m.Offset(slot::kMessageHeader, schema_table_);
  m.Scalar<int16_t>(slot::kMessageVersion, kMetadataV5);
  m.Scalar<uint8_t>(slot::kMessageHeaderType, kHeaderSchema);
  b.Finish(m.End());
}

void ArrowMetadataWriter::WriteBatch(int64_t rows, const std::vector<Node>& nodes, const std::vector<Buffer>& buffers,
                                     int64_t body_length) {
  Back& b = batch_;
  b.Clear();
  const uint32_t node_vec = b.Structs(nodes.data(), nodes.size(), kFieldNodeSize);
  const uint32_t buffer_vec = b.Structs(buffers.data(), buffers.size(), kBufferSize);
  Table t(b);
  t.Scalar<int64_t>(slot::kBatchLength, rows);
  t.Offset(slot::kBatchBuffers, buffer_vec);
  t.Offset(slot::kBatchNodes, node_vec);
  const uint32_t batch = t.End();
  Table m(b);
  m.Scalar<int64_t>(slot::kMessageBodyLength, body_length);
  m.Offset(slot::kMessageHeader, batch);
  m.Scalar<int16_t>(slot::kMessageVersion, kMetadataV5);
  m.Scalar<uint8_t>(slot::kMessageHeaderType, kHeaderRecordBatch);
  b.Finish(m.End());
}

void ArrowMetadataWriter::WriteFooter(const Block* batch) {
  Back& b = footer_;
  b.Clear();
  // Offsets are relative, so the schema table's bytes serve as they are, at
  // the same distance from the end: the footer is byte for byte what writing
  // the schema a second time would give. Nothing below reads them.
  b.Skip(schema_tail_);
  b.TrackAlign(schema_align_);
  const uint32_t dictionaries = b.Structs(nullptr, 0, kBlockSize);
  uint8_t block[kBlockSize] = {};
  if (batch) {
    std::memcpy(block, &batch->offset, 8);
    std::memcpy(block + 8, &batch->meta_data_length, 4);
    std::memcpy(block + 16, &batch->body_length, 8);
  }
  const uint32_t batches = b.Structs(block, batch ? 1 : 0, kBlockSize);
  Table t(b);
  t.Offset(slot::kFooterRecordBatches, batches);
  t.Offset(slot::kFooterDictionaries, dictionaries);
  t.Offset(slot::kFooterSchema, schema_table_);
  t.Scalar<int16_t>(slot::kFooterVersion, kMetadataV5);
  b.Finish(t.End());
}

}  // namespace kv::sdk::data
