#include "decode/planar_float_to_s16.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>

#include "common/transpose_sse2.h"
#define QUILLORY_SSE2_CONVERSION 1
#endif
#if defined(QUILLORY_SSE2_CONVERSION)
static_assert(kVectorPlanarFloatToS16, "the header and the build disagree");
#else
static_assert(!kVectorPlanarFloatToS16, "the header and the build disagree");
#endif

namespace {

std::int16_t SaturateToS16(std::int32_t a) {
  if (a > 32767) return 32767;
  if (a < -32768) return -32768;
  return static_cast<std::int16_t>(a);
}

void StoreS16(std::uint8_t* out, std::int16_t value) {
  const auto v = static_cast<std::uint16_t>(value);
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint64_t ConvertFramesOneByOne(const float* const* planes, std::uint32_t channels, std::uint32_t first,
                                    std::uint32_t end, std::uint8_t* out) {
  std::uint64_t clipped = 0;
  for (std::uint32_t i = first; i < end; ++i) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float x = planes[c][i];
      clipped += FloatSampleClips(x) ? 1 : 0;
      StoreS16(out + (std::size_t{i} * channels + c) * 2, FloatSampleToS16(x));
    }
  }
  return clipped;
}

// The clipping rule compares the product with 32768; scaling by a power of two is exact, so the
// sample itself can be compared with the bounds divided by 32768: 65535 / 65536 and
// -65537 / 65536, both exact in single precision.
constexpr float kFloatClipHigh = 32767.5f / 32768.0f;
constexpr float kFloatClipLow = -32768.5f / 32768.0f;

template <typename Sample, bool (*kClips)(Sample)>
std::uint64_t CountClippedOneByOne(const Sample* samples, std::size_t first, std::size_t end) {
  std::uint64_t clipped = 0;
  for (std::size_t i = first; i < end; ++i) clipped += kClips(samples[i]) ? 1 : 0;
  return clipped;
}

#if defined(QUILLORY_SSE2_CONVERSION)
// Eight frames: for each channel its eight samples scaled, rounded and saturated in one register
// (a row), then an 8 x 8 transpose of 16-bit lanes turns the rows into frames, stored one 16-byte
// store per frame (2 * channels bytes of it valid; the rest is overwritten by the next frame, or
// falls into the caller's slack after the last one). Returns false, having stored nothing, when a
// rounded value lies outside the 16-bit range: then the group has clipped samples to count, or
// products out of 32-bit range or NaN, where the vector rounding gives the "indefinite" value
// 0x80000000 and the exact result can differ. Such a group is converted again one sample at a
// time. The test costs no more than one for the indefinite value alone: v + 32768 fits in 16
// bits exactly when v is in [-32768, 32767], so the biased values of the whole group are ORed
// together and their upper halves looked at once.
template <unsigned kChannels>
bool ConvertGroup8(const float* const* planes, std::uint32_t at, std::uint8_t* out) {
  const __m128 scale = _mm_set1_ps(32768.0f);
  const __m128i bias = _mm_set1_epi32(32768);
  __m128i row[8];
  __m128i biased = _mm_setzero_si128();
  for (unsigned c = 0; c < 8; ++c) {
    if (c >= kChannels) {
      row[c] = _mm_setzero_si128();
      continue;
    }
    const __m128i low = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(planes[c] + at), scale));
    const __m128i high = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(planes[c] + at + 4), scale));
    biased = _mm_or_si128(biased, _mm_or_si128(_mm_add_epi32(low, bias), _mm_add_epi32(high, bias)));
    row[c] = _mm_packs_epi32(low, high);
  }
  const __m128i outside = _mm_and_si128(biased, _mm_set1_epi32(static_cast<int>(0xFFFF0000u)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(outside, _mm_setzero_si128())) != 0xFFFF) return false;
  __m128i frame[8];
  Transpose8x16(row, frame);
  for (unsigned f = 0; f < 8; ++f) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{f} * kChannels * 2), frame[f]);
  }
  return true;
}

template <unsigned kChannels>
std::uint64_t Convert(const float* const* planes, std::uint32_t frames, std::uint8_t* out) {
  std::uint64_t clipped = 0;
  std::uint32_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    if (!ConvertGroup8<kChannels>(planes, i, out + std::size_t{i} * kChannels * 2)) {
      clipped += ConvertFramesOneByOne(planes, kChannels, i, i + 8, out);
    }
  }
  return clipped + ConvertFramesOneByOne(planes, kChannels, i, frames, out);
}
#endif

}  // namespace

std::int16_t FloatSampleToS16(float x) {
  const float product = x * 32768.0f;
#if defined(QUILLORY_SSE2_CONVERSION)
  // The processor's own conversion, as the C library's lrintf uses it.
  const std::int64_t rounded = _mm_cvtss_si64(_mm_set_ss(product));
#else
  // The x86 result, spelled out: out of range and NaN give INT64_MIN.
  const bool inRange = product >= -9223372036854775808.0f && product < 9223372036854775808.0f;
  const std::int64_t rounded = inRange ? static_cast<std::int64_t>(std::nearbyint(product)) : INT64_MIN;
#endif
  std::int32_t low;
  const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rounded));
  std::memcpy(&low, &bits, sizeof low);
  return SaturateToS16(low);
}

std::uint64_t InterleavePlanarFloatToS16(const float* const* planes, std::uint32_t channels, std::uint32_t frames,
                                         std::uint8_t* out) {
#if defined(QUILLORY_SSE2_CONVERSION)
  switch (channels) {
    case 1: return Convert<1>(planes, frames, out);
    case 2: return Convert<2>(planes, frames, out);
    case 3: return Convert<3>(planes, frames, out);
    case 4: return Convert<4>(planes, frames, out);
    case 5: return Convert<5>(planes, frames, out);
    case 6: return Convert<6>(planes, frames, out);
    case 7: return Convert<7>(planes, frames, out);
    case 8: return Convert<8>(planes, frames, out);
    default: break;
  }
#endif
  return ConvertFramesOneByOne(planes, channels, 0, frames, out);
}

std::uint64_t CountClippedSamples(const float* samples, std::size_t count) {
  std::size_t i = 0;
  std::uint64_t clipped = 0;
#if defined(QUILLORY_SSE2_CONVERSION)
  // Clipping is rare: first only the largest and the smallest sample are found, sixteen samples a
  // step, and the samples are counted only when one of those two clips. (A NaN sample leaves the
  // running maximum and minimum alone, as _mm_max_ps and _mm_min_ps return their second operand
  // when the first is NaN.)
  const std::size_t vectorEnd = count & ~std::size_t{15};
  __m128 largest[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
  __m128 smallest[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
  for (; i < vectorEnd; i += 16) {
    for (unsigned k = 0; k < 4; ++k) {
      const __m128 x = _mm_loadu_ps(samples + i + 4 * k);
      largest[k & 1] = _mm_max_ps(x, largest[k & 1]);
      smallest[k & 1] = _mm_min_ps(x, smallest[k & 1]);
    }
  }
  const __m128 clips = _mm_or_ps(_mm_cmpge_ps(_mm_max_ps(largest[0], largest[1]), _mm_set1_ps(kFloatClipHigh)),
                                 _mm_cmplt_ps(_mm_min_ps(smallest[0], smallest[1]), _mm_set1_ps(kFloatClipLow)));
  if (_mm_movemask_ps(clips) != 0) {
    // Four samples a step; a compare gives -1 in each lane that clips. A lane gains at most 2^16
    // in a chunk of 2^18 samples, far from wrapping.
    const __m128 high = _mm_set1_ps(kFloatClipHigh);
    const __m128 low = _mm_set1_ps(kFloatClipLow);
    for (std::size_t at = 0; at < vectorEnd;) {
      const std::size_t chunkEnd = at + std::min<std::size_t>(vectorEnd - at, std::size_t{1} << 18);
      __m128i lanes = _mm_setzero_si128();
      for (; at < chunkEnd; at += 4) {
        const __m128 x = _mm_loadu_ps(samples + at);
        lanes = _mm_add_epi32(lanes, _mm_castps_si128(_mm_or_ps(_mm_cmpge_ps(x, high), _mm_cmplt_ps(x, low))));
      }
      alignas(16) std::int32_t lane[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(lane), lanes);
      clipped += static_cast<std::uint64_t>(-(static_cast<std::int64_t>(lane[0]) + lane[1] + lane[2] + lane[3]));
    }
  }
#endif
  return clipped + CountClippedOneByOne<float, FloatSampleClips>(samples, i, count);
}

std::uint64_t CountClippedSamples(const double* samples, std::size_t count) {
  return CountClippedOneByOne<double, DoubleSampleClips>(samples, 0, count);
}
