/*
 * Converts trace and span identities to and from lower-case hexadecimal and draws new ones at
 * random. An all-zero value means invalid throughout: parsing rejects it and generation draws
 * again. The templates take the byte count, so 16-byte and 8-byte identities share the same code.
 */
#include "sdk/tracing/span_context.h"

#include <random>

namespace kv::sdk::tracing {

namespace {

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& b) {
  for (uint8_t x : b) {
    if (x != 0) return true;
  }
  return false;
}

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0x0f];
  }
  return out;
}

// Upper-case letters give -1, so FromHexInto refuses them.
int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// On failure out may be partly written; both FromHex callers then discard it.
template <size_t N>
bool FromHexInto(std::string_view hex, std::array<uint8_t, N>& out) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = LowerHexDigit(hex[2 * i]);
    const int lo = LowerHexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return AnyNonZero(out);
}

// One generator per thread, seeded on its first use, so drawing numbers needs no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return rng;
}

template <size_t N>
void FillRandom(std::array<uint8_t, N>& b) {
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = Rng()();
      // Spreads each 64-bit draw over eight bytes, low byte first: a trace ID takes two draws, a
      // span ID one.
      for (size_t j = 0; j < 8 && i + j < N; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
  } while (!AnyNonZero(b));
}

}  // namespace

bool TraceID::IsValid() const { return AnyNonZero(bytes); }
std::string TraceID::Hex() const { return ToHex(bytes); }
std::optional<TraceID> TraceID::FromHex(std::string_view hex) {
  TraceID id;
  if (!FromHexInto(hex, id.bytes)) return std::nullopt;
  return id;
}

bool SpanID::IsValid() const { return AnyNonZero(bytes); }
std::string SpanID::Hex() const { return ToHex(bytes); }
std::optional<SpanID> SpanID::FromHex(std::string_view hex) {
  SpanID id;
  if (!FromHexInto(hex, id.bytes)) return std::nullopt;
  return id;
}

TraceID NewTraceID() {
  TraceID id;
  FillRandom(id.bytes);
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  FillRandom(id.bytes);
  return id;
}

}  // namespace kv::sdk::tracing
