#pragma once
// Element types of frame fields and the C++ types that carry their values.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/format.h"

namespace kv::sdk::data {

// Pairs of a plain type followed by its nullable twin; the numbering is part of
// the wire forms' type lookups (odd = plain, the next even = nullable).
enum class FieldType : uint8_t {
  kUnknown = 0,
  kInt8 = 1, kNullableInt8,
  kInt16, kNullableInt16,
  kInt32, kNullableInt32,
  kInt64, kNullableInt64,
  kUint8, kNullableUint8,
  kUint16, kNullableUint16,
  kUint32, kNullableUint32,
  kUint64, kNullableUint64,
  kFloat32, kNullableFloat32,
  kFloat64, kNullableFloat64,
  kString, kNullableString,
  kBool, kNullableBool,
  kTime, kNullableTime,
  kJSON, kNullableJSON,
  kEnum, kNullableEnum,
};

inline constexpr int kFieldTypeCount = 30;

constexpr bool IsValidFieldType(FieldType t) {
  return static_cast<int>(t) >= 1 && static_cast<int>(t) <= kFieldTypeCount;
}
constexpr bool IsNullable(FieldType t) { return IsValidFieldType(t) && static_cast<int>(t) % 2 == 0; }
constexpr bool IsNumeric(FieldType t) { return static_cast<int>(t) >= 1 && static_cast<int>(t) <= 20; }
constexpr bool IsTime(FieldType t) { return t == FieldType::kTime || t == FieldType::kNullableTime; }
constexpr bool IsJSON(FieldType t) { return t == FieldType::kJSON || t == FieldType::kNullableJSON; }

// Both members of a pair map to the nullable (even) or plain (odd) member.
// Anything outside the enumeration is a programming error.
FieldType NullableType(FieldType t);
FieldType NonNullableType(FieldType t);

// "float64", "*float64", ...; "invalid/unsupported type" outside the enumeration.
std::string_view ItemTypeString(FieldType t);
// "[]" + item-type string; "invalid/unsupported" for kUnknown.
std::string FieldTypeString(FieldType t);
// The item-type strings and the aliases "int", "float", "double", "boolean",
// "time" and "json"; anything else: "unknown field type: %s".
Result<FieldType> ParseFieldType(std::string_view text);
// "number", "string", "boolean", "time", "other" or "enum"; empty when none.
std::string_view TypeClassString(FieldType t);

// ---- element values --------------------------------------------------------

// Instants are kept as nanoseconds since the Unix epoch; the zone is not kept.
using Time = base::SysTime;

// A raw JSON document, kept as its bytes.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// Index into the "text" list of an enum field's configuration.
enum class EnumItemIndex : uint16_t {};

// One cell: null (monostate) or a value of one of the 15 element types. The
// alternatives follow the order of the type pairs, so alternative i (i >= 1)
// belongs to the plain type 2i-1.
using Value = std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                           uint32_t, uint64_t, float, double, std::string, bool, Time, RawJSON,
                           EnumItemIndex>;

// The plain field type of a value's element type (kUnknown for null).
constexpr FieldType ValueFieldType(const Value& v) {
  return v.index() == 0 ? FieldType::kUnknown : static_cast<FieldType>(2 * v.index() - 1);
}
// The zero value of a field type's element type.
Value ZeroValue(FieldType t);

// Compile-time description of an element type E: its plain FieldType, how a
// cell is read (a view for text and JSON), and how it is stored.
template <typename E>
struct Elem;
#define KV_DATA_ELEM(E, FT, VIEW)                  \
  template <>                                      \
  struct Elem<E> {                                 \
    static constexpr FieldType kType = FieldType::FT; \
    using View = VIEW;                             \
  };
KV_DATA_ELEM(int8_t, kInt8, int8_t)
KV_DATA_ELEM(int16_t, kInt16, int16_t)
KV_DATA_ELEM(int32_t, kInt32, int32_t)
KV_DATA_ELEM(int64_t, kInt64, int64_t)
KV_DATA_ELEM(uint8_t, kUint8, uint8_t)
KV_DATA_ELEM(uint16_t, kUint16, uint16_t)
KV_DATA_ELEM(uint32_t, kUint32, uint32_t)
KV_DATA_ELEM(uint64_t, kUint64, uint64_t)
KV_DATA_ELEM(float, kFloat32, float)
KV_DATA_ELEM(double, kFloat64, double)
KV_DATA_ELEM(std::string, kString, std::string_view)
KV_DATA_ELEM(bool, kBool, bool)
KV_DATA_ELEM(Time, kTime, Time)
KV_DATA_ELEM(RawJSON, kJSON, std::string_view)
KV_DATA_ELEM(EnumItemIndex, kEnum, EnumItemIndex)
#undef KV_DATA_ELEM

template <typename E>
concept ElementType = requires { Elem<E>::kType; };

// The element type that an argument of type A is stored as: the element types
// themselves, plus text-like arguments for "string" and the other spellings
// of 64-bit integers.
template <typename A>
struct ElemOf {};
template <ElementType E>
struct ElemOf<E> { using type = E; };
template <>
struct ElemOf<std::string_view> { using type = std::string; };
template <>
struct ElemOf<const char*> { using type = std::string; };
template <>
struct ElemOf<char*> { using type = std::string; };
template <std::size_t N>
struct ElemOf<char[N]> { using type = std::string; };
template <>
struct ElemOf<std::conditional_t<std::is_same_v<long long, int64_t>, struct NoSuchType1, long long>> {
  using type = int64_t;
};
template <>
struct ElemOf<std::conditional_t<std::is_same_v<unsigned long long, uint64_t>, struct NoSuchType2,
                                 unsigned long long>> {
  using type = uint64_t;
};

template <typename A>
concept ElementArg = requires { typename ElemOf<std::remove_cvref_t<A>>::type; };
template <typename A>
using ElemOfT = typename ElemOf<std::remove_cvref_t<A>>::type;

// Calls f(std::type_identity<E>{}) with the element type of t (either
// member of the pair); a type outside the enumeration is a programming error.
template <typename F>
decltype(auto) VisitElem(FieldType t, F&& f) {
  switch (NonNullableType(t)) {
    case FieldType::kInt8: return f(std::type_identity<int8_t>{});
    case FieldType::kInt16: return f(std::type_identity<int16_t>{});
    case FieldType::kInt32: return f(std::type_identity<int32_t>{});
    case FieldType::kInt64: return f(std::type_identity<int64_t>{});
    case FieldType::kUint8: return f(std::type_identity<uint8_t>{});
    case FieldType::kUint16: return f(std::type_identity<uint16_t>{});
    case FieldType::kUint32: return f(std::type_identity<uint32_t>{});
    case FieldType::kUint64: return f(std::type_identity<uint64_t>{});
    case FieldType::kFloat32: return f(std::type_identity<float>{});
    case FieldType::kFloat64: return f(std::type_identity<double>{});
    case FieldType::kString: return f(std::type_identity<std::string>{});
    case FieldType::kBool: return f(std::type_identity<bool>{});
    case FieldType::kTime: return f(std::type_identity<Time>{});
    case FieldType::kJSON: return f(std::type_identity<RawJSON>{});
    default: return f(std::type_identity<EnumItemIndex>{});
  }
}

// Storage classes of the columns.
enum class StorageKind : uint8_t { kNone, kFixed, kBits, kBytes };
StorageKind StorageOf(FieldType t);
// Bytes per value of a kFixed type (0 otherwise).
size_t FixedWidth(FieldType t);

}  // namespace kv::sdk::data
