#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

// Transposes an 8 x 8 matrix of 16-bit lanes held in eight SSE2 registers: lane j of out[i] is
// lane i of in[j]. Interleaved frames become per-channel columns this way, and per-channel rows
// become interleaved frames.
inline void Transpose8x16(const __m128i in[8], __m128i out[8]) {
  __m128i a[8];
  __m128i b[8];
  for (unsigned k = 0; k < 4; ++k) {
    a[2 * k] = _mm_unpacklo_epi16(in[2 * k], in[2 * k + 1]);
    a[2 * k + 1] = _mm_unpackhi_epi16(in[2 * k], in[2 * k + 1]);
  }
  for (unsigned k = 0; k < 2; ++k) {
    b[4 * k] = _mm_unpacklo_epi32(a[4 * k], a[4 * k + 2]);
    b[4 * k + 1] = _mm_unpackhi_epi32(a[4 * k], a[4 * k + 2]);
    b[4 * k + 2] = _mm_unpacklo_epi32(a[4 * k + 1], a[4 * k + 3]);
    b[4 * k + 3] = _mm_unpackhi_epi32(a[4 * k + 1], a[4 * k + 3]);
  }
  for (unsigned k = 0; k < 4; ++k) {
    out[2 * k] = _mm_unpacklo_epi64(b[k], b[k + 4]);
    out[2 * k + 1] = _mm_unpackhi_epi64(b[k], b[k + 4]);
  }
}
#endif
