/*
 * Answers questions about column element types from their numeric codes: names, parsing, zero
 * values and storage layout. Everything rests on the numbering, in which a plain type has an odd
 * code and its nullable form the next even one. NullableType and NonNullableType step between the
 * two, and ZeroValue, StorageOf and FixedWidth use the latter to handle both forms in one case.
 */
#include "sdk/data/field_type.h"

#include <array>
#include <stdexcept>

namespace kv::sdk::data {
namespace {

// Indexed by the numeric value of FieldType, so the order must match the enum. Slot 0 is the text
// for invalid types.
constexpr std::array<std::string_view, kFieldTypeCount + 1> kItemTypes = {
    "invalid/unsupported type",
    "int8", "*int8", "int16", "*int16", "int32", "*int32", "int64", "*int64",
    "uint8", "*uint8", "uint16", "*uint16", "uint32", "*uint32", "uint64", "*uint64",
    "float32", "*float32", "float64", "*float64", "string", "*string", "bool", "*bool",
    "time.Time", "*time.Time", "json.RawMessage", "*json.RawMessage", "enum", "*enum",
};

[[noreturn]] void unsupported(FieldType t) {
  throw std::logic_error("unsupported vector ptype: " + FieldTypeString(t));
}

}  // namespace

// An odd code moves up by one and an even code stays: 19 (float64) and 20 (*float64) both give 20.
// An invalid type throws.
FieldType NullableType(FieldType t) {
  if (!IsValidFieldType(t)) unsupported(t);
  const int n = static_cast<int>(t);
  return static_cast<FieldType>(n % 2 == 0 ? n : n + 1);
}

FieldType NonNullableType(FieldType t) {
  if (!IsValidFieldType(t)) unsupported(t);
  const int n = static_cast<int>(t);
  return static_cast<FieldType>(n % 2 == 0 ? n - 1 : n);
}

std::string_view ItemTypeString(FieldType t) {
  return IsValidFieldType(t) ? kItemTypes[static_cast<size_t>(t)] : kItemTypes[0];
}

std::string FieldTypeString(FieldType t) {
  // Only codes below 1 get this text; one past the last type falls through and gives
  // "[]invalid/unsupported type".
  if (static_cast<int>(t) < 1) return "invalid/unsupported";
  return "[]" + std::string(ItemTypeString(t));
}

Result<FieldType> ParseFieldType(std::string_view text) {
  // Starting at 1 keeps the text of slot 0 from being accepted as a type. The aliases below give
  // plain types only, so "*int" fails.
  for (int i = 1; i <= kFieldTypeCount; ++i) {
    if (kItemTypes[static_cast<size_t>(i)] == text) return static_cast<FieldType>(i);
  }
  if (text == "int") return FieldType::kInt64;
  if (text == "float" || text == "double") return FieldType::kFloat64;
  if (text == "boolean") return FieldType::kBool;
  if (text == "time") return FieldType::kTime;
  if (text == "json") return FieldType::kJSON;
  return Fail("unknown field type: " + std::string(text));
}

std::string_view TypeClassString(FieldType t) {
  const int n = static_cast<int>(t);
  if (n >= 1 && n <= 20) return "number";
  if (n == 21 || n == 22) return "string";
  if (n == 23 || n == 24) return "boolean";
  if (n == 25 || n == 26) return "time";
  if (n == 27 || n == 28) return "other";
  if (n == 29 || n == 30) return "enum";
  return "";
}

Value ZeroValue(FieldType t) {
  // A nullable type gives the zero of its plain type, not a null: *int32 yields int32_t 0.
  switch (NonNullableType(t)) {
    case FieldType::kInt8: return int8_t{0};
    case FieldType::kInt16: return int16_t{0};
    case FieldType::kInt32: return int32_t{0};
    case FieldType::kInt64: return int64_t{0};
    case FieldType::kUint8: return uint8_t{0};
    case FieldType::kUint16: return uint16_t{0};
    case FieldType::kUint32: return uint32_t{0};
    case FieldType::kUint64: return uint64_t{0};
    case FieldType::kFloat32: return 0.0f;
    case FieldType::kFloat64: return 0.0;
    case FieldType::kString: return std::string();
    case FieldType::kBool: return false;
    case FieldType::kTime: return Time{};
    case FieldType::kJSON: return RawJSON{};
    case FieldType::kEnum: return EnumItemIndex{0};
    default: unsupported(t);
  }
}

StorageKind StorageOf(FieldType t) {
  // Checked before the switch because NonNullableType throws on an invalid type.
  if (!IsValidFieldType(t)) return StorageKind::kNone;
  switch (NonNullableType(t)) {
    case FieldType::kString:
    case FieldType::kJSON: return StorageKind::kBytes;
    case FieldType::kBool: return StorageKind::kBits;
    default: return StorageKind::kFixed;
  }
}

size_t FixedWidth(FieldType t) {
  if (!IsValidFieldType(t)) return 0;
  switch (NonNullableType(t)) {
    case FieldType::kInt8:
    case FieldType::kUint8: return 1;
    case FieldType::kInt16:
    case FieldType::kUint16:
    case FieldType::kEnum: return 2;
    case FieldType::kInt32:
    case FieldType::kUint32:
    case FieldType::kFloat32: return 4;
    case FieldType::kInt64:
    case FieldType::kUint64:
    case FieldType::kFloat64:
    case FieldType::kTime: return 8;
    // Strings, JSON and bools end here: 0 means no whole-byte width per element.
    default: return 0;
  }
}

}  // namespace kv::sdk::data
