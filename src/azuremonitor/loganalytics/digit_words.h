#pragma once
// Decimal digits read eight at a time from a 64-bit load (first byte lowest),
// for the readers that walk answers' bytes themselves.
#include <cstdint>
#include <cstring>

namespace kv::azmon::loganalytics {

// Eight bytes at p, as they stand in memory.
inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A byte's high bit for each of the eight bytes that is not a decimal digit:
// adding 0x46 carries '9' (0x39) no higher than 0x7F, taking 0x30 away
// borrows below '0'.
inline uint64_t NonDigitBytes(uint64_t v) {
  return ((v + 0x4646464646464646) | (v - 0x3030303030303030)) & 0x8080808080808080;
}

// How many of the eight bytes, from the first, are digits.
inline int LeadingDigits(uint64_t v) {
  const uint64_t non_digits = NonDigitBytes(v);
  return non_digits ? __builtin_ctzll(non_digits) / 8 : 8;
}

// The value of eight decimal digits, the first the most significant: pairs,
// then fours, then the eight, each in one multiplication.
inline uint32_t EightDigitsValue(uint64_t v) {
  v -= 0x3030303030303030;
  v = v * 10 + (v >> 8);
  constexpr uint64_t kMask = 0x000000FF000000FF;
  constexpr uint64_t kHundredsAndMillions = 100 + (uint64_t{1000000} << 32);
  constexpr uint64_t kOnesAndTenThousands = 1 + (uint64_t{10000} << 32);
  return static_cast<uint32_t>(((v & kMask) * kHundredsAndMillions + ((v >> 16) & kMask) * kOnesAndTenThousands) >>
                               32);
}

// The value of the first n (0 to 8) of the eight bytes, all digits: they are
// moved up to the end and the bytes before them read as zeros.
inline uint32_t LeadingDigitsValue(uint64_t v, int n) {
  if (n == 0) return 0;
  if (n == 8) return EightDigitsValue(v);
  const int shift = 8 * (8 - n);
  return EightDigitsValue((v << shift) | (0x3030303030303030 >> (64 - shift)));
}

}  // namespace kv::azmon::loganalytics
