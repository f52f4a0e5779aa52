#pragma once
// The framing of the stream multiplexer that the host's launcher speaks: a
// 12-byte big-endian header (version, type, flags, stream ID, length) and,
// for data frames, `length` bytes of payload. Window updates carry the
// window increment in the length field, pings an opaque value, go-away the
// reason code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::sdk::mux {

inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Each side may send this much on a stream before the other credits it back.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

enum Flag : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct FrameHeader {
  uint8_t version = kVersion;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool Has(Flag f) const { return (flags & f) != 0; }
};

// Appends the encoded header to `out`.
void AppendHeader(std::string& out, const FrameHeader& h);
// Decodes the header at the start of `bytes`; nullopt when fewer than 12 bytes.
std::optional<FrameHeader> DecodeHeader(std::string_view bytes);

}  // namespace kv::sdk::mux
