#pragma once
// Searching JSON text for the next byte of a small set, sixteen bytes at a
// time where the CPU has SSE2 (every x86-64 one), for the readers that walk
// answers' bytes themselves.
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::azmon::loganalytics {

// The first byte in [p, end) that is one of `Bytes` or, with `kControl`, a
// control character (below 0x20); `end` when there is none. Reads no byte at
// or past `end`.
template <bool kControl, char... Bytes>
inline const char* FindFirstOf(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = kControl ? _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v) : _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Bytes)))), ...);
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((kControl && c < 0x20) || ((*p == Bytes) || ...)) return p;
  }
  return end;
}

}  // namespace kv::azmon::loganalytics
