#pragma once
// The protobuf wire format's building blocks, for the few messages this
// system writes by hand: varints, field tags and the prefix of a
// length-delimited field.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::base::proto {

enum class WireType : uint8_t { kVarint = 0, kLengthDelimited = 2 };

constexpr size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

inline void AppendVarint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
  out += static_cast<char>(v);
}

constexpr uint64_t Tag(int field, WireType type) {
  return static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(type);
}

inline void AppendTag(std::string& out, int field, WireType type) { AppendVarint(out, Tag(field, type)); }

// The tag and length of a length-delimited field of `len` bytes.
inline void AppendLengthPrefix(std::string& out, int field, size_t len) {
  AppendTag(out, field, WireType::kLengthDelimited);
  AppendVarint(out, len);
}

// All of a length-delimited field: tag, length and `len` bytes.
constexpr size_t LengthDelimitedSize(int field, size_t len) {
  return VarintSize(Tag(field, WireType::kLengthDelimited)) + VarintSize(len) + len;
}

// A varint field: an int32 or int64 value goes out as its 64-bit two's
// complement, so a negative one takes ten bytes.
constexpr size_t VarintFieldSize(int field, int64_t v) {
  return VarintSize(Tag(field, WireType::kVarint)) + VarintSize(static_cast<uint64_t>(v));
}

}  // namespace kv::base::proto
