#pragma once

#include <cstddef>
#include <cstdint>

// Planar 32-bit float samples (one array per channel, as AAC, MP3, Vorbis and most other lossy
// decoders deliver them) to interleaved 16-bit little-endian PCM, bit for bit what libswresample's
// generic conversion writes for the same samples, counting the samples it clips. That conversion
// is the one it uses for three or more channels, where it has no vector code of its own; for one
// and two channels it has, and the decoding layer leaves those to it.
//
// Each sample x becomes clip16(low32(round(x * 32768))): the product in single precision, rounded
// to the nearest integer (ties to even) as a 64-bit integer — a product beyond its range, or NaN,
// gives INT64_MIN — then the low 32 bits of that integer taken as signed, then saturated to
// [-32768, 32767]. For |x * 32768| < 2^31, which every sane decoder output is, that is simply the
// rounded product saturated to 16 bits.

// Whether this build has the vector conversion. Elsewhere the functions below still give the
// results described above, but libswresample's own result for out-of-range samples then follows
// that processor's rounding instruction, so the decoding layer keeps libswresample there.
#if defined(__SSE2__) && defined(__x86_64__)
inline constexpr bool kVectorPlanarFloatToS16 = true;
#else
inline constexpr bool kVectorPlanarFloatToS16 = false;
#endif

// Bytes that InterleavePlanarFloatToS16 may write past the end of its output: the caller's buffer
// must have this much room beyond channels * frames * 2 bytes.
inline constexpr std::size_t kInterleaveOutputSlack = 16;

// Converts `frames` frames of `channels` channels from planes[0 … channels - 1] into `out`, frame
// after frame, channel after channel within a frame, and returns how many samples were clipped
// (FloatSampleClips). 1 to 8 channels use the vector code where there is one.
std::uint64_t InterleavePlanarFloatToS16(const float* const* planes, std::uint32_t channels, std::uint32_t frames,
                                         std::uint8_t* out);

// One sample, as above.
std::int16_t FloatSampleToS16(float x);

// Whether the conversion saturates the sample: its product with 32768, rounded half to even, lies
// outside [-32768, 32767], that is x * 32768 >= 32767.5 or < -32768.5. NaN never counts. This is
// exactly what libswresample's conversions and ours clip for every |x| < 65536; beyond that
// (+96 dB over full scale, which no decoder delivers) the generic conversion wraps instead of
// saturating, and such a sample is counted all the same.
inline bool FloatSampleClips(float x) {
  const float product = x * 32768.0f;
  return product >= 32767.5f || product < -32768.5f;
}
inline bool DoubleSampleClips(double x) {
  const double product = x * 32768.0;
  return product >= 32767.5 || product < -32768.5;
}

// The number of samples among `count` that the conversion to 16 bits clips, as above.
std::uint64_t CountClippedSamples(const float* samples, std::size_t count);
std::uint64_t CountClippedSamples(const double* samples, std::size_t count);
