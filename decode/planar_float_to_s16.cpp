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
// falls into the caller's slack after the last one). The vector rounding gives the 32-bit
// "indefinite" value 0x80000000 wherever the product is out of 32-bit range or NaN, where the
// exact result can differ: such a group is converted again one sample at a time.
// Returns false when that is needed; otherwise subtracts the group's clipped samples from the
// four lanes of `clipped` (a compare gives -1 per lane that holds).
template <unsigned kChannels>
bool ConvertGroup8(const float* const* planes, std::uint32_t at, std::uint8_t* out, __m128i& clipped) {
  const __m128 scale = _mm_set1_ps(32768.0f);
  const __m128 highest = _mm_set1_ps(kFloatClipHigh * 32768.0f);
  const __m128 lowest = _mm_set1_ps(kFloatClipLow * 32768.0f);
  const __m128i indefinite = _mm_set1_epi32(INT32_MIN);
  __m128i row[8];
  __m128i suspect = _mm_setzero_si128();
  __m128i clips = _mm_setzero_si128();
  for (unsigned c = 0; c < 8; ++c) {
    if (c >= kChannels) {
      row[c] = _mm_setzero_si128();
      continue;
    }
    const __m128 lowProduct = _mm_mul_ps(_mm_loadu_ps(planes[c] + at), scale);
    const __m128 highProduct = _mm_mul_ps(_mm_loadu_ps(planes[c] + at + 4), scale);
    const __m128i low = _mm_cvtps_epi32(lowProduct);
    const __m128i high = _mm_cvtps_epi32(highProduct);
    suspect = _mm_or_si128(suspect, _mm_or_si128(_mm_cmpeq_epi32(low, indefinite), _mm_cmpeq_epi32(high, indefinite)));
    const __m128 lowClips = _mm_or_ps(_mm_cmpge_ps(lowProduct, highest), _mm_cmplt_ps(lowProduct, lowest));
    const __m128 highClips = _mm_or_ps(_mm_cmpge_ps(highProduct, highest), _mm_cmplt_ps(highProduct, lowest));
    clips = _mm_add_epi32(clips, _mm_add_epi32(_mm_castps_si128(lowClips), _mm_castps_si128(highClips)));
    row[c] = _mm_packs_epi32(low, high);
  }
  if (_mm_movemask_epi8(suspect) != 0) return false;
  __m128i frame[8];
  Transpose8x16(row, frame);
  for (unsigned f = 0; f < 8; ++f) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{f} * kChannels * 2), frame[f]);
  }
  clipped = _mm_add_epi32(clipped, clips);
  return true;
}

template <unsigned kChannels>
std::uint64_t Convert(const float* const* planes, std::uint32_t frames, std::uint8_t* out) {
  std::uint64_t clipped = 0;
  // Each lane counts down by at most 2 * 8 per group; flushed to `clipped` every 2^20 groups, long
  // before a 32-bit lane could wrap.
  __m128i lanes = _mm_setzero_si128();
  std::uint32_t groups = 0;
  const auto flushLanes = [&] {
    alignas(16) std::int32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), lanes);
    clipped += static_cast<std::uint64_t>(-(static_cast<std::int64_t>(lane[0]) + lane[1] + lane[2] + lane[3]));
    lanes = _mm_setzero_si128();
  };
  std::uint32_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    std::uint8_t* group = out + std::size_t{i} * kChannels * 2;
    if (!ConvertGroup8<kChannels>(planes, i, group, lanes)) {
      clipped += ConvertFramesOneByOne(planes, kChannels, i, i + 8, out);
    }
    if (++groups == (1u << 20)) {
      flushLanes();
      groups = 0;
    }
  }
  flushLanes();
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
  // Four samples a step; a compare gives -1 in each lane that clips. A lane gains at most 2^16 in
  // a chunk of 2^18 samples, far from wrapping.
  const __m128 high = _mm_set1_ps(kFloatClipHigh);
  const __m128 low = _mm_set1_ps(kFloatClipLow);
  while (i + 4 <= count) {
    const std::size_t chunkEnd = i + std::min<std::size_t>((count - i) & ~std::size_t{3}, std::size_t{1} << 18);
    __m128i lanes = _mm_setzero_si128();
    for (; i < chunkEnd; i += 4) {
      const __m128 x = _mm_loadu_ps(samples + i);
      lanes = _mm_add_epi32(lanes, _mm_castps_si128(_mm_or_ps(_mm_cmpge_ps(x, high), _mm_cmplt_ps(x, low))));
    }
    alignas(16) std::int32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), lanes);
    clipped += static_cast<std::uint64_t>(-(static_cast<std::int64_t>(lane[0]) + lane[1] + lane[2] + lane[3]));
  }
#endif
  return clipped + CountClippedOneByOne<float, FloatSampleClips>(samples, i, count);
}

std::uint64_t CountClippedSamples(const double* samples, std::size_t count) {
  return CountClippedOneByOne<double, DoubleSampleClips>(samples, 0, count);
}
