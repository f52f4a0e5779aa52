#pragma once
// Column storage of a field: one contiguous array of values plus, for
// nullable types, a validity bitmap (LSB first, 1 = present). Booleans are
// bit-packed; text and JSON are int32 offsets plus one byte buffer. This is
// the Arrow columnar layout, so encoding a column is a few straight copies.
//
// Caller errors (a value of the wrong element type, a row out of range, null
// for a plain type) throw std::logic_error.
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/data/field_type.h"

namespace kv::sdk::data {

// A growable, uninitialised byte buffer (malloc-backed, so growth can use
// realloc and appends never zero-fill first).
class RawBuffer {
 public:
  RawBuffer() = default;
  RawBuffer(const RawBuffer& other);
  RawBuffer(RawBuffer&& other) noexcept;
  RawBuffer& operator=(RawBuffer other) noexcept;
  ~RawBuffer();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }

  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  // Adds n bytes at the end and returns them, uninitialised.
  uint8_t* extend(size_t n) {
    if (size_ + n > cap_) grow(size_ + n);
    uint8_t* p = data_ + size_;
    size_ += n;
    return p;
  }
  // New bytes are zero.
  void resize(size_t n);
  void append(const void* p, size_t n) {
    if (n) std::memcpy(extend(n), p, n);
  }
  void clear() { size_ = 0; }
  // Inserts n bytes at pos (their content uninitialised) or erases n bytes.
  void insertGap(size_t pos, size_t n);
  void erase(size_t pos, size_t n);

 private:
  void grow(size_t min_cap);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

class Vector {
 public:
  Vector() = default;  // a vector of no type (kUnknown)
  // n rows of zero values (plain types) or nulls (nullable types).
  explicit Vector(FieldType type, size_t n = 0);

  FieldType Type() const { return type_; }
  bool Nullable() const { return nullable_; }
  size_t Len() const { return len_; }
  size_t Cap() const;

  // ---- cells as Value ------------------------------------------------------
  void Set(size_t row, const Value& v);
  // The plain value v becomes a present value, also in a nullable vector.
  void SetConcrete(size_t row, const Value& v) { Set(row, v); }
  void Append(const Value& v);
  void Insert(size_t row, const Value& v);
  Value At(size_t row) const;
  Value CopyAt(size_t row) const { return At(row); }
  // (value, true), or (zero value, false) for a null row.
  std::pair<Value, bool> ConcreteAt(size_t row) const;
  bool NilAt(size_t row) const {
    checkRow(row);
    return nullable_ && !bitAt(validity_.data(), row);
  }
  // Address of the row's value in the column (first byte for text and JSON,
  // the byte holding the bit for booleans); null for a null row.
  const void* PointerAt(size_t row) const;

  void Extend(size_t n);
  void Grow(size_t n);
  // Text and JSON: room for `bytes` more bytes of text (other types: nothing).
  void GrowBytes(size_t bytes) {
    if (kind_ == StorageKind::kBytes) values_.reserve(values_.size() + bytes);
  }
  void Delete(size_t row);
  void Clear();

  // ---- typed cells -----------------------------------------------------------
  template <ElementArg A>
  void Append(A&& v) {
    using E = ElemOfT<A>;
    checkElem(Elem<E>::kType);
    appendElem<E>(v);
  }
  template <ElementArg A>
  void Append(const std::optional<A>& v) {
    if (v) Append(*v); else AppendNull();
  }
  template <ElementArg A>
  void Set(size_t row, A&& v) {
    using E = ElemOfT<A>;
    checkElem(Elem<E>::kType);
    checkRow(row);
    setElem<E>(row, v);
  }
  template <ElementArg A>
  void Set(size_t row, const std::optional<A>& v) {
    if (v) Set(row, *v); else SetNull(row);
  }
  template <ElementArg A>
  void Insert(size_t row, A&& v) {
    using E = ElemOfT<A>;
    checkElem(Elem<E>::kType);
    insertRow(row);
    setElem<E>(row, v);
  }
  void AppendNull();
  void SetNull(size_t row);
  void Append(std::nullopt_t) { AppendNull(); }
  void Set(size_t row, std::nullopt_t) { SetNull(row); }
  void Insert(size_t row, std::nullopt_t) { Insert(row, Value{}); }

  // The row's value (the zero value for a null row); text and JSON as views
  // into the column, valid until the column changes.
  template <ElementType E>
  typename Elem<E>::View Get(size_t row) const {
    checkElem(Elem<E>::kType);
    checkRow(row);
    return getElem<E>(row);
  }

  // Copies one cell from a vector of the same type pair (a plain value into a
  // nullable vector becomes a present value; null into a plain one is an error).
  void SetFrom(size_t row, const Vector& src, size_t src_row);
  void AppendFrom(const Vector& src, size_t src_row);
  void AppendAll(const Vector& src);

  // ---- raw column access (encoders, bulk builders) ---------------------------
  // kFixed: Len()*width bytes; kBits: ceil(Len()/8) bytes; kBytes: the text bytes.
  const RawBuffer& Values() const { return values_; }
  // Validity bitmap of a nullable vector: ceil(Len()/8) bytes, bits past Len() zero.
  const RawBuffer& Validity() const { return validity_; }
  // kBytes: offsets of rows [0, DenseRows()] (DenseRows()+1 entries); the rows
  // from DenseRows() to Len() are all empty.
  const int32_t* Offsets() const { return reinterpret_cast<const int32_t*>(offsets_.data()); }
  size_t DenseRows() const { return dense_; }
  // Number of null rows (0 for a plain vector).
  size_t NullCount() const;

  // The values of a fixed-width vector whose element type is E, for in-place
  // bulk edits (Len() elements).
  template <ElementType E>
    requires(!std::is_same_v<E, bool> && !std::is_same_v<E, std::string> && !std::is_same_v<E, RawJSON>)
  E* MutableData() {
    checkElem(Elem<E>::kType);
    return reinterpret_cast<E*>(values_.data());
  }

 private:
  template <ElementType E>
  friend class ColumnAppender;

  static bool bitAt(const uint8_t* bits, size_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
  static void setBit(uint8_t* bits, size_t i, bool on) {
    const auto mask = static_cast<uint8_t>(1u << (i & 7));
    if (on) bits[i >> 3] |= mask; else bits[i >> 3] &= static_cast<uint8_t>(~mask);
  }
  // Appends one bit to a bitmap holding `len` bits.
  static void pushBit(RawBuffer& bits, size_t len, bool on) {
    if ((len & 7) == 0) *bits.extend(1) = 0;
    if (on) bits.data()[len >> 3] |= static_cast<uint8_t>(1u << (len & 7));
  }

  void checkRow(size_t row) const {
    if (row >= len_) throwRow(row);
  }
  void checkElem(FieldType plain) const {
    if (plain != plain_) throwElem(plain);
  }
  [[noreturn]] void throwRow(size_t row) const;
  [[noreturn]] void throwElem(FieldType given) const;
  [[noreturn]] void throwNull() const;

  void markValid(size_t row) {
    if (nullable_) setBit(validity_.data(), row, true);
  }

  // Text and JSON cells. The usual case, dense rows and room for the text,
  // is inline: the column does not move, so a text that lives in it needs
  // no copy first. appendBytesSlow handles the rest.
  void appendBytes(std::string_view s) {
    if (dense_ == len_ && s.size() <= values_.capacity() - values_.size() &&
        values_.size() + s.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      if (!s.empty()) std::memcpy(values_.extend(s.size()), s.data(), s.size());
      const auto end = static_cast<int32_t>(values_.size());
      std::memcpy(offsets_.extend(sizeof end), &end, sizeof end);
      dense_ = len_ + 1;
      if (nullable_) pushBit(validity_, len_, true);
      ++len_;
      return;
    }
    appendBytesSlow(s);
  }
  void appendBytesSlow(std::string_view s);
  void setBytes(size_t row, std::string_view s);
  std::string_view bytesAt(size_t row) const {
    if (row >= dense_) return {};
    const int32_t* off = Offsets();
    return {reinterpret_cast<const char*>(values_.data()) + off[row],
            static_cast<size_t>(off[row + 1] - off[row])};
  }
  // Gives rows up to `rows` explicit offsets.
  void densify(size_t rows);

  // Makes room for a zero/null row at `row` (row <= Len()).
  void insertRow(size_t row);

  template <ElementType E>
  void appendElem(const typename Elem<E>::View& v) {
    if constexpr (std::is_same_v<E, std::string> || std::is_same_v<E, RawJSON>) {
      appendBytes(v);
    } else if constexpr (std::is_same_v<E, bool>) {
      pushBit(values_, len_, v);
      if (nullable_) pushBit(validity_, len_, true);
      ++len_;
    } else {
      std::memcpy(values_.extend(sizeof(E)), &v, sizeof(E));
      if (nullable_) pushBit(validity_, len_, true);
      ++len_;
    }
  }
  // n rows of a fixed-width type: values[i], or a null (stored as zero)
  // where present[i] is false; no `present`: every row present.
  template <ElementType E>
  void appendRows(const E* values, const bool* present, size_t n) {
    if (n == 0) return;
    if (!present) {
      std::memcpy(values_.extend(n * sizeof(E)), values, n * sizeof(E));
    } else {
      if (!nullable_) {
        for (size_t i = 0; i < n; ++i) {
          if (!present[i]) throwNull();
        }
      }
      E* out = reinterpret_cast<E*>(values_.extend(n * sizeof(E)));
      for (size_t i = 0; i < n; ++i) out[i] = present[i] ? values[i] : E{};
    }
    if (nullable_) {
      const size_t bytes = (len_ + n + 7) / 8;
      if (bytes > validity_.size()) std::memset(validity_.extend(bytes - validity_.size()), 0, bytes - validity_.size());
      uint8_t* bits = validity_.data();
      for (size_t i = 0; i < n; ++i) {
        bits[(len_ + i) >> 3] |= static_cast<uint8_t>(!present || present[i]) << ((len_ + i) & 7);
      }
    }
    len_ += n;
  }
  template <ElementType E>
  void appendElem(const E& v) requires std::is_same_v<E, RawJSON> {
    appendBytes(v.text);
  }
  template <ElementType E>
  void setElem(size_t row, const typename Elem<E>::View& v) {
    if constexpr (std::is_same_v<E, std::string> || std::is_same_v<E, RawJSON>) {
      setBytes(row, v);
    } else if constexpr (std::is_same_v<E, bool>) {
      setBit(values_.data(), row, v);
    } else {
      std::memcpy(values_.data() + row * sizeof(E), &v, sizeof(E));
    }
    markValid(row);
  }
  template <ElementType E>
  void setElem(size_t row, const E& v) requires std::is_same_v<E, RawJSON> {
    setBytes(row, v.text);
    markValid(row);
  }
  template <ElementType E>
  typename Elem<E>::View getElem(size_t row) const {
    if constexpr (std::is_same_v<E, std::string> || std::is_same_v<E, RawJSON>) {
      return bytesAt(row);
    } else if constexpr (std::is_same_v<E, bool>) {
      return bitAt(values_.data(), row);
    } else {
      E v;
      std::memcpy(&v, values_.data() + row * sizeof(E), sizeof(E));
      return v;
    }
  }

  FieldType type_ = FieldType::kUnknown;
  FieldType plain_ = FieldType::kUnknown;
  StorageKind kind_ = StorageKind::kNone;
  bool nullable_ = false;
  size_t width_ = 0;
  size_t len_ = 0;
  size_t dense_ = 0;
  RawBuffer values_;
  RawBuffer offsets_;
  RawBuffer validity_;
};

// Bulk building of one column: checks the element type once, then appends
// without further checks. The vector must outlive the appender.
template <ElementType E>
class ColumnAppender {
 public:
  explicit ColumnAppender(Vector& v) : v_(&v) { v.checkElem(Elem<E>::kType); }
  void Reserve(size_t rows) { v_->Grow(rows); }
  void Append(const typename Elem<E>::View& value) { v_->template appendElem<E>(value); }
  void AppendNull() { v_->AppendNull(); }
  // Appends n rows in one step: values[i], or null where present[i] is
  // false; no `present`: every row present (fixed-width element types).
  void AppendRows(const E* values, const bool* present, size_t n)
    requires(!std::is_same_v<E, bool> && !std::is_same_v<E, std::string> && !std::is_same_v<E, RawJSON>)
  {
    v_->template appendRows<E>(values, present, n);
  }

 private:
  Vector* v_;
};

}  // namespace kv::sdk::data
