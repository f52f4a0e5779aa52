/*
 * Holds one column in growable byte buffers: the values, a validity bitmap for nullable types and,
 * for text and JSON, int32 offsets into the value bytes. Each cell operation picks its path by
 * storage kind, and an append raises len_ last because the bitmap helpers need the old length.
 * Text rows get offsets lazily: just the first dense_ rows have them, and the rows from there to
 * len_ read as empty until a write calls densify. Bits past the end of a bitmap are kept zero,
 * which pushBit and NullCount depend on.
 */
#include "sdk/data/vector.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace kv::sdk::data {

// ---- RawBuffer -------------------------------------------------------------

RawBuffer::RawBuffer(const RawBuffer& other) {
  // An empty source allocates nothing, so data_ stays null. The copy is sized by the bytes in use,
  // not by the source's capacity.
  if (other.size_) {
    grow(other.size_);
    std::memcpy(data_, other.data_, other.size_);
    size_ = other.size_;
  }
}

// The source must give up its pointer, or both destructors would free the same block.
RawBuffer::RawBuffer(RawBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)) {}

// Taking the argument by value serves copy and move alike and makes self-assignment harmless: the
// old block leaves with `other` and is freed by its destructor.
RawBuffer& RawBuffer::operator=(RawBuffer other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(cap_, other.cap_);
  return *this;
}

RawBuffer::~RawBuffer() { std::free(data_); }

void RawBuffer::grow(size_t min_cap) {
  // Doubling keeps repeated small appends cheap: with cap_ 64, a request for 65 bytes gives 128,
  // while a request for 500 gives exactly 500.
  size_t cap = std::max<size_t>({min_cap, cap_ * 2, 64});
  void* p = std::realloc(data_, cap);
  // On failure realloc leaves the old block alive, so data_ and cap_ are assigned only after this
  // check and the buffer stays usable.
  if (!p) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  cap_ = cap;
}

void RawBuffer::resize(size_t n) {
  if (n > size_) {
    reserve(n);
    std::memset(data_ + size_, 0, n - size_);
  }
  size_ = n;
}

// Needs pos <= size(). The old size is saved first because extend changes size_, and data_ is read
// only after extend, which may move the block.
void RawBuffer::insertGap(size_t pos, size_t n) {
  const size_t old = size_;
  extend(n);
  std::memmove(data_ + pos + n, data_ + pos, old - pos);
}

// Needs pos + n <= size(); otherwise the unsigned length of the tail would wrap around. Capacity
// is kept.
void RawBuffer::erase(size_t pos, size_t n) {
  std::memmove(data_ + pos, data_ + pos + n, size_ - pos - n);
  size_ -= n;
}

// ---- Vector ------------------------------------------------------------------

namespace {

// Resizes a bitmap to `bits` bits: new bits are zero, and bits past the end
// stay zero so that bitmaps can be copied and counted byte-wise.
void resizeBits(RawBuffer& buf, size_t bits) {
  buf.resize((bits + 7) / 8);
  // Shrinking can leave old bits in the last byte. For 10 bits the mask is (1 << 2) - 1 = 3, which
  // keeps bits 8 and 9 and clears the six above them.
  if (bits & 7) buf.data()[bits >> 3] &= static_cast<uint8_t>((1u << (bits & 7)) - 1);
}

// Runs from the top down so that each bit is read before it is overwritten. `len` already counts
// the added bit: 1,0,1 with from = 1 and len = 4 becomes 1,0,0,1.
void shiftBitsUp(uint8_t* bits, size_t from, size_t len) {
  // Moves bits [from, len-1) one place up; bit `from` becomes 0.
  for (size_t i = len - 1; i > from; --i) {
    const bool b = (bits[(i - 1) >> 3] >> ((i - 1) & 7)) & 1;
    if (b) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    else bits[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  }
  bits[from >> 3] &= static_cast<uint8_t>(~(1u << (from & 7)));
}

// Runs upwards for the same reason. Bit len-1 keeps its old value, so the caller has to shrink the
// bitmap afterwards, as Delete does with resizeBits.
void shiftBitsDown(uint8_t* bits, size_t from, size_t len) {
  // Moves bits [from+1, len) one place down.
  for (size_t i = from; i + 1 < len; ++i) {
    const bool b = (bits[(i + 1) >> 3] >> ((i + 1) & 7)) & 1;
    if (b) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    else bits[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  }
}

// Offsets are int32, so the end of the text must fit in one.
constexpr size_t kMaxTextBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

}  // namespace

Vector::Vector(FieldType type, size_t n) {
  if (!IsValidFieldType(type)) {
    throw std::logic_error("unsupported vector ptype: " + FieldTypeString(type));
  }
  type_ = type;
  plain_ = NonNullableType(type);
  nullable_ = IsNullable(type);
  kind_ = StorageOf(type);
  width_ = FixedWidth(type);
  // Row i spans offsets i to i+1, so n dense rows need n+1 entries and even an empty column starts
  // with a 0.
  if (kind_ == StorageKind::kBytes) {
    const int32_t zero = 0;
    offsets_.append(&zero, sizeof zero);
  }
  Extend(n);
}

size_t Vector::Cap() const {
  switch (kind_) {
    case StorageKind::kFixed: return std::max(len_, values_.capacity() / width_);
    case StorageKind::kBits: return std::max(len_, values_.capacity() * 8);
    // One offset entry is the leading zero: 64 bytes hold 16 entries, hence 15 rows. len_ can be
    // larger, since rows past the dense part take no offsets.
    case StorageKind::kBytes: return std::max(len_, offsets_.capacity() / sizeof(int32_t) - 1);
    default: return 0;
  }
}

void Vector::throwRow(size_t row) const {
  throw std::logic_error("row " + std::to_string(row) + " out of range for a vector of length " +
                         std::to_string(len_));
}

void Vector::throwElem(FieldType given) const {
  throw std::logic_error("value of type " + std::string(ItemTypeString(given)) +
                         " given to a vector of type " + FieldTypeString(type_));
}

void Vector::throwNull() const {
  throw std::logic_error("null given to a vector of non-nullable type " + FieldTypeString(type_));
}

void Vector::Extend(size_t n) {
  if (n == 0) return;
  if (kind_ == StorageKind::kNone) throwElem(FieldType::kUnknown);
  switch (kind_) {
    case StorageKind::kFixed: values_.resize(values_.size() + n * width_); break;
    case StorageKind::kBits: resizeBits(values_, len_ + n); break;
    default: break;  // text rows past the dense part are empty
  }
  if (nullable_) resizeBits(validity_, len_ + n);
  len_ += n;
}

// Reserves capacity only; length and contents stay as they are. Text bytes are not included,
// GrowBytes reserves those.
void Vector::Grow(size_t n) {
  const size_t rows = len_ + n;
  switch (kind_) {
    case StorageKind::kFixed: values_.reserve(rows * width_); break;
    case StorageKind::kBits: values_.reserve((rows + 7) / 8); break;
    case StorageKind::kBytes: offsets_.reserve((rows + 1) * sizeof(int32_t)); break;
    default: return;
  }
  if (nullable_) validity_.reserve((rows + 7) / 8);
}

// A null still takes a zeroed slot in fixed-width and bit columns, so that row numbers keep
// matching positions. A text null adds no offset and simply lies past the dense part.
void Vector::AppendNull() {
  if (!nullable_) throwNull();
  switch (kind_) {
    case StorageKind::kFixed: std::memset(values_.extend(width_), 0, width_); break;
    case StorageKind::kBits: pushBit(values_, len_, false); break;
    default: break;
  }
  pushBit(validity_, len_, false);
  ++len_;
}

void Vector::SetNull(size_t row) {
  checkRow(row);
  if (!nullable_) throwNull();
  switch (kind_) {
    case StorageKind::kFixed: std::memset(values_.data() + row * width_, 0, width_); break;
    case StorageKind::kBits: setBit(values_.data(), row, false); break;
    // Drops the old text, which moves the bytes and offsets of the later rows.
    default: setBytes(row, {}); break;
  }
  setBit(validity_.data(), row, false);
}

// Repeats the last end offset, which makes the added rows empty. With offsets 0,3,5 and four rows,
// densify(4) gives 0,3,5,5,5, and a two-byte append then adds 7.
void Vector::densify(size_t rows) {
  if (rows <= dense_) return;
  const int32_t end = Offsets()[dense_];
  auto* p = reinterpret_cast<int32_t*>(offsets_.extend((rows - dense_) * sizeof(int32_t)));
  std::fill(p, p + (rows - dense_), end);
  dense_ = rows;
}

void Vector::appendBytesSlow(std::string_view s) {
  // Comparing against the room left avoids overflow in the sum, and doing it before any change
  // leaves the column as it was when this throws.
  if (s.size() > kMaxTextBytes - values_.size()) {
    throw std::length_error("text column larger than 2 GiB");
  }
  std::string copy;
  if (!s.empty() && s.data() >= reinterpret_cast<const char*>(values_.data()) &&
      s.data() < reinterpret_cast<const char*>(values_.data() + values_.size())) {
    copy.assign(s);  // the text lives in this column, which may move
    s = copy;
  }
  densify(len_);
  values_.append(s.data(), s.size());
  const auto end = static_cast<int32_t>(values_.size());
  offsets_.append(&end, sizeof end);
  dense_ = len_ + 1;
  if (nullable_) pushBit(validity_, len_, true);
  ++len_;
}

void Vector::setBytes(size_t row, std::string_view s) {
  std::string copy;
  // The view may point into this column, and opening or closing a gap below would shift the bytes
  // under it.
  if (!s.empty() && s.data() >= reinterpret_cast<const char*>(values_.data()) &&
      s.data() < reinterpret_cast<const char*>(values_.data() + values_.size())) {
    copy.assign(s);
    s = copy;
  }
  // The row has no offsets yet. Writing text makes it the last dense row, and the rows after it
  // remain implicitly empty.
  if (row >= dense_) {
    if (s.empty()) return;  // already empty
    if (s.size() > kMaxTextBytes - values_.size()) throw std::length_error("text column larger than 2 GiB");
    densify(row);
    values_.append(s.data(), s.size());
    const auto end = static_cast<int32_t>(values_.size());
    offsets_.append(&end, sizeof end);
    dense_ = row + 1;
    return;
  }
  auto* off = reinterpret_cast<int32_t*>(offsets_.data());
  const size_t begin = static_cast<size_t>(off[row]);
  const size_t old_len = static_cast<size_t>(off[row + 1]) - begin;
  // The gap opens or closes at the end of the old text, so later rows keep their bytes and only
  // their offsets need moving.
  if (s.size() > old_len) {
    const size_t grow = s.size() - old_len;
    if (grow > kMaxTextBytes - values_.size()) throw std::length_error("text column larger than 2 GiB");
    values_.insertGap(begin + old_len, grow);
  } else if (s.size() < old_len) {
    values_.erase(begin + s.size(), old_len - s.size());
  }
  if (!s.empty()) std::memcpy(values_.data() + begin, s.data(), s.size());
  const auto delta = static_cast<int32_t>(static_cast<int64_t>(s.size()) - static_cast<int64_t>(old_len));
  // Moves the end of this row and all later offsets. Cutting row 1 from three bytes to one in
  // 0,2,5,6 gives delta -2 and 0,2,3,4.
  if (delta != 0) {
    off = reinterpret_cast<int32_t*>(offsets_.data());
    for (size_t i = row + 1; i <= dense_; ++i) off[i] += delta;
  }
}

void Vector::insertRow(size_t row) {
  if (row > len_) {
    throw std::logic_error("Invalid index; vector length should be greater or equal to that index");
  }
  switch (kind_) {
    case StorageKind::kFixed:
      values_.insertGap(row * width_, width_);
      std::memset(values_.data() + row * width_, 0, width_);
      break;
    case StorageKind::kBits:
      // The bitmap must first be one bit longer, so that the shift has a place for the last bit.
      pushBit(values_, len_, false);
      shiftBitsUp(values_.data(), row, len_ + 1);
      break;
    case StorageKind::kBytes:
      // Duplicating the start offset makes an empty row: inserting at row 1 of 0,2,5 gives
      // 0,2,2,5. At or past dense_ the new row is implicitly empty and a higher len_ is enough.
      if (row < dense_) {
        offsets_.insertGap(row * sizeof(int32_t), sizeof(int32_t));
        auto* off = reinterpret_cast<int32_t*>(offsets_.data());
        off[row] = off[row + 1];
        ++dense_;
      }
      break;
    default: throwElem(FieldType::kUnknown);
  }
  // The new row starts out null; callers that store a value mark it valid afterwards.
  if (nullable_) {
    pushBit(validity_, len_, false);
    shiftBitsUp(validity_.data(), row, len_ + 1);
  }
  ++len_;
}

void Vector::Delete(size_t row) {
  checkRow(row);
  switch (kind_) {
    case StorageKind::kFixed: values_.erase(row * width_, width_); break;
    case StorageKind::kBits:
      shiftBitsDown(values_.data(), row, len_);
      resizeBits(values_, len_ - 1);
      break;
    default:
      // Removes the row's bytes and its end offset, then lowers the later offsets by its length.
      // Deleting row 1 of 0,2,5,6 leaves 0,2,6 and, after subtracting 3, 0,2,3. A row past the
      // dense part has nothing stored.
      if (row < dense_) {
        auto* off = reinterpret_cast<int32_t*>(offsets_.data());
        const int32_t begin = off[row];
        const int32_t n = off[row + 1] - begin;
        values_.erase(static_cast<size_t>(begin), static_cast<size_t>(n));
        offsets_.erase((row + 1) * sizeof(int32_t), sizeof(int32_t));
        off = reinterpret_cast<int32_t*>(offsets_.data());
        --dense_;
        for (size_t i = row + 1; i <= dense_; ++i) off[i] -= n;
      }
      break;
  }
  if (nullable_) {
    shiftBitsDown(validity_.data(), row, len_);
    resizeBits(validity_, len_ - 1);
  }
  --len_;
}

// Type and buffer capacity survive, so the vector can be refilled without allocating anew. The
// leading zero offset has to be put back.
void Vector::Clear() {
  len_ = 0;
  dense_ = 0;
  values_.clear();
  validity_.clear();
  if (kind_ == StorageKind::kBytes) {
    offsets_.clear();
    const int32_t zero = 0;
    offsets_.append(&zero, sizeof zero);
  }
}

// Text and JSON are copied into the Value, so unlike the views from Get the result outlives
// changes to the column.
Value Vector::At(size_t row) const {
  if (NilAt(row)) return std::monostate{};
  return VisitElem(type_, [&]<typename E>(std::type_identity<E>) -> Value {
    if constexpr (std::is_same_v<E, std::string>) return std::string(bytesAt(row));
    else if constexpr (std::is_same_v<E, RawJSON>) return RawJSON{std::string(bytesAt(row))};
    else return getElem<E>(row);
  });
}

std::pair<Value, bool> Vector::ConcreteAt(size_t row) const {
  if (NilAt(row)) return {ZeroValue(type_), false};
  return {At(row), true};
}

const void* Vector::PointerAt(size_t row) const {
  if (NilAt(row)) return nullptr;
  switch (kind_) {
    case StorageKind::kFixed: return values_.data() + row * width_;
    case StorageKind::kBits: return values_.data() + (row >> 3);
    default: return values_.data() + (row < dense_ ? static_cast<size_t>(Offsets()[row]) : values_.size());
  }
}

void Vector::Set(size_t row, const Value& v) {
  checkRow(row);
  if (v.index() == 0) {
    SetNull(row);
    return;
  }
  // Once the types match, the visitor's T is this column's element type and setElem can write its
  // width without further checks.
  checkElem(ValueFieldType(v));
  std::visit(
      [&]<typename T>(const T& x) {
        if constexpr (!std::is_same_v<T, std::monostate>) setElem<T>(row, x);
      },
      v);
}

void Vector::Append(const Value& v) {
  if (v.index() == 0) {
    AppendNull();
    return;
  }
  checkElem(ValueFieldType(v));
  std::visit(
      [&]<typename T>(const T& x) {
        if constexpr (!std::is_same_v<T, std::monostate>) appendElem<T>(x);
      },
      v);
}

void Vector::Insert(size_t row, const Value& v) {
  if (v.index() == 0) {
    // insertRow does not reject plain columns, so this must be tested before the row is made.
    if (!nullable_) throwNull();
    insertRow(row);  // the new row is null
    return;
  }
  // Checked before insertRow so that a value of the wrong type does not leave an extra row behind.
  checkElem(ValueFieldType(v));
  insertRow(row);
  Set(row, v);
}

// Compares the plain types, so a nullable and a plain column of the same element type can exchange
// cells.
void Vector::SetFrom(size_t row, const Vector& src, size_t src_row) {
  checkElem(src.plain_);
  checkRow(row);
  if (src.NilAt(src_row)) {
    SetNull(row);
    return;
  }
  switch (kind_) {
    case StorageKind::kFixed:
      // memmove because source and target may be the same cell when src is this vector.
      std::memmove(values_.data() + row * width_, src.values_.data() + src_row * width_, width_);
      break;
    case StorageKind::kBits: setBit(values_.data(), row, bitAt(src.values_.data(), src_row)); break;
    default: setBytes(row, src.bytesAt(src_row)); break;
  }
  markValid(row);
}

void Vector::AppendFrom(const Vector& src, size_t src_row) {
  checkElem(src.plain_);
  if (src.NilAt(src_row)) {
    AppendNull();
    return;
  }
  switch (kind_) {
    case StorageKind::kFixed: {
      uint8_t* p = values_.extend(width_);  // may move src's buffer when src is this
      std::memcpy(p, src.values_.data() + src_row * width_, width_);
      if (nullable_) pushBit(validity_, len_, true);
      ++len_;
      break;
    }
    case StorageKind::kBits: {
      // Read before pushBit, which may move the bitmap if src is this vector.
      const bool b = bitAt(src.values_.data(), src_row);
      pushBit(values_, len_, b);
      if (nullable_) pushBit(validity_, len_, true);
      ++len_;
      break;
    }
    default: appendBytes(src.bytesAt(src_row)); break;
  }
}

void Vector::AppendAll(const Vector& src) {
  checkElem(src.plain_);
  // Taken once, since appending a vector to itself makes src.len_ grow during the loop.
  const size_t n = src.len_;
  Grow(n);
  for (size_t i = 0; i < n; ++i) AppendFrom(src, i);
}

// Counts the set bits, eight bytes at a time and then the rest singly, and subtracts them from the
// length: 10 rows with 7 bits set give 3 nulls. A stray bit past the end would make the result too
// low.
size_t Vector::NullCount() const {
  if (!nullable_) return 0;
  size_t valid = 0;
  const uint8_t* bits = validity_.data();
  const size_t bytes = validity_.size();
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, bits + i, 8);
    valid += static_cast<size_t>(std::popcount(w));
  }
  for (; i < bytes; ++i) valid += static_cast<size_t>(std::popcount(bits[i]));
  return len_ - valid;
}

}  // namespace kv::sdk::data
