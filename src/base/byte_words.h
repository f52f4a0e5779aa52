#pragma once
// Eight bytes of a text at a time: tests that tell whether a word holds a
// byte of interest, so that scans look byte by byte only at words that do.
// Each test is exact: it is non-zero exactly when some byte matches.
#include <cstdint>
#include <cstring>

namespace kv::base::words {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHigh = 0x8080808080808080ULL;

inline uint64_t Load(const char* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A byte equal to `c`.
inline uint64_t AnyByteIs(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHigh;
}

// A byte below `n`, for n up to 0x80.
inline uint64_t AnyByteBelow(uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHigh; }

// A byte of 0x80 or more.
inline uint64_t AnyHighByte(uint64_t w) { return w & kHigh; }

}  // namespace kv::base::words
