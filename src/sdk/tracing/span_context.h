#pragma once
// Trace and span identities, as carried by W3C trace context.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::sdk::tracing {

struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;           // not all zero
  std::string Hex() const;        // 32 lower-case hexadecimal digits
  // Exactly 32 lower-case hexadecimal digits, not all zero.
  static std::optional<TraceID> FromHex(std::string_view hex);
  bool operator==(const TraceID&) const = default;
};

struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string Hex() const;        // 16 lower-case hexadecimal digits
  static std::optional<SpanID> FromHex(std::string_view hex);
  bool operator==(const SpanID&) const = default;
};

inline constexpr uint8_t kFlagSampled = 0x01;

struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  uint8_t flags = 0;
  std::string trace_state;  // the "tracestate" header, carried unchanged
  bool remote = false;      // extracted from an incoming carrier

  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
};

// Fresh random identities (never all zero).
TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace kv::sdk::tracing
