#include "processing/splitter_mixer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/transpose_sse2.h"
#include "wav/output_file_set.h"

// Output bytes per sample width (StreamFormat::BytesPerSample, whole bytes):
//   - Each sample has one signed 16-bit value: the sample itself for 16 bits, the upper half of
//     the 32-bit word for 32 bits, and 0 for every other width.
//   - A channel file receives, for 1 byte, the low byte of the value; for 2 bytes, the value's two
//     bytes (for 16-bit input exactly the input bytes); for 3 or more bytes, a copy of the input
//     sample's own bytes, so that a 24- or 32-bit source yields a true copy of its channel.
//   - The combined file receives the truncated average of the values: for 1 byte its low byte,
//     for 2 bytes its two bytes, for 3 or more bytes the 16 bits in the sample's top two bytes
//     with zeros below, which for 32 bits is the average scaled to the full 32-bit range.
// Nothing is ever taken from memory outside the input sample or its value.
//
// The 16-bit case is the one that matters (the decoder always delivers it) and has its own path
// that fills the writers' buffers directly: on x86 with 2 to 8 channels all channels and the
// down-mix in one pass over the buffer, eight frames at a time in SSE2 registers; otherwise one
// file at a time. Either way the order of the bytes within each file is the same as appending
// sample by sample, frame by frame. Every other width goes through a plain per-sample path.

namespace {

constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline std::int16_t LoadLe16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (!kHostLittleEndian) v = __builtin_bswap16(v);
  return static_cast<std::int16_t>(v);
}

inline void StoreLe16(std::uint8_t* p, std::int32_t value) {
  auto v = static_cast<std::uint16_t>(value);
  if constexpr (!kHostLittleEndian) v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}

// ---- 16-bit, any channel count, one file at a time ----------------------------------------------

void CopyChannel16(const std::uint8_t* frames, std::uint32_t channels, std::uint32_t channel, std::uint32_t count,
                   std::uint8_t* out) {
  if (channels == 1) {
    std::memcpy(out, frames, std::size_t{count} * 2);
    return;
  }
  const std::size_t stride = std::size_t{channels} * 2;
  const std::uint8_t* in = frames + std::size_t{channel} * 2;
  for (std::uint32_t i = 0; i < count; ++i) std::memcpy(out + std::size_t{i} * 2, in + i * stride, 2);
}

// Signed average truncated toward zero, as C++ integer division does. The sum is 64-bit: no channel
// count can overflow it.
void MixFrames16(const std::uint8_t* frames, std::uint32_t channels, std::uint32_t count, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* frame = frames + std::size_t{i} * channels * 2;
    std::int64_t sum = 0;
    for (std::uint32_t j = 0; j < channels; ++j) sum += LoadLe16(frame + std::size_t{j} * 2);
    StoreLe16(out + std::size_t{i} * 2, static_cast<std::int32_t>(sum / static_cast<std::int64_t>(channels)));
  }
}

// Produces `frameCount` 2-byte samples into `writer` in pieces that fit its buffer. fill(first, n,
// out) writes the samples of frames first … first + n - 1 at out. An open writer of 16-bit samples
// always has room for at least one: it holds whole samples after its 44-byte header, its buffer
// size is even, and a buffer that fills up is handed to the system at once.
template <class Fill>
void WriteSamples16(ChannelWriter& writer, std::uint32_t frameCount, Fill fill) {
  for (std::uint32_t done = 0; done < frameCount;) {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(frameCount - done, writer.Room() / 2));
    fill(done, count, writer.Tail());
    writer.Commit(std::size_t{count} * 2);
    done += count;
  }
}

void SplitEachFile16(const std::uint8_t* data, std::uint32_t channels, std::uint32_t frameCount, OutputFileSet& files) {
  const std::size_t frameBytes = std::size_t{channels} * 2;
  for (std::uint32_t j = 0; j < channels; ++j) {
    WriteSamples16(files.ChannelFile(j), frameCount, [&](std::uint32_t first, std::uint32_t n, std::uint8_t* out) {
      CopyChannel16(data + first * frameBytes, channels, j, n, out);
    });
  }
  if (ChannelWriter* combined = files.CombinedFile()) {
    WriteSamples16(*combined, frameCount, [&](std::uint32_t first, std::uint32_t n, std::uint8_t* out) {
      MixFrames16(data + first * frameBytes, channels, n, out);
    });
  }
}

#if defined(__SSE2__)
// ---- 16-bit, 2 to 8 channels, SSE2: one pass for all files --------------------------------------

// Eight signed 32-bit channel sums divided by kChannels, truncated toward zero as C++ integer
// division does. A power of two is an arithmetic shift after adding kChannels - 1 to a negative
// sum. Any other count goes through a single-precision division, which after truncation is exact
// here: a sum is at most 8 * 32768 = 2^18 in magnitude (exactly representable), the division's
// rounding error is at most 2^15 * 2^-24 = 2^-9, and a quotient that is not a whole number lies at
// least 1/8 away from one, so rounding never carries it across a whole number.
template <unsigned kChannels>
inline __m128i TruncatedQuotient(__m128i sum) {
  if constexpr ((kChannels & (kChannels - 1)) == 0) {
    constexpr int shift = kChannels == 2 ? 1 : kChannels == 4 ? 2 : 3;
    const __m128i bias = _mm_srli_epi32(_mm_srai_epi32(sum, 31), 32 - shift);
    return _mm_srai_epi32(_mm_add_epi32(sum, bias), shift);
  } else {
    return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(static_cast<float>(kChannels))));
  }
}

inline __m128i Load128(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store128(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Bytes that one group of eight frames reads from `frames`: stereo reads exactly its 32 bytes;
// wider frames are read with one 16-byte load each, so the last load reaches 16 - 2 * kChannels
// bytes past the group.
template <unsigned kChannels>
constexpr std::size_t kGroupReadBytes = kChannels == 2 ? 32 : 7 * kChannels * 2 + 16;

// Eight frames: each channel's eight samples to outs[j], their truncated average to `mix` (when
// not null).
template <unsigned kChannels>
inline void SplitGroup8(const std::uint8_t* frames, std::uint8_t* const* outs, std::uint8_t* mix) {
  if constexpr (kChannels == 2) {
    // A stereo frame is one 32-bit word: left in its low half, right in its high half. Both
    // halves are sign-extended to 32 bits, which the saturating pack returns unchanged.
    const __m128i v0 = Load128(frames);
    const __m128i v1 = Load128(frames + 16);
    const __m128i left0 = _mm_srai_epi32(_mm_slli_epi32(v0, 16), 16);
    const __m128i left1 = _mm_srai_epi32(_mm_slli_epi32(v1, 16), 16);
    const __m128i right0 = _mm_srai_epi32(v0, 16);
    const __m128i right1 = _mm_srai_epi32(v1, 16);
    Store128(outs[0], _mm_packs_epi32(left0, left1));
    Store128(outs[1], _mm_packs_epi32(right0, right1));
    if (mix != nullptr) {
      Store128(mix, _mm_packs_epi32(TruncatedQuotient<2>(_mm_add_epi32(left0, right0)),
                                    TruncatedQuotient<2>(_mm_add_epi32(left1, right1))));
    }
  } else {
    // An 8 x 8 transpose of 16-bit lanes: row f is frame f (its kChannels samples, then bytes
    // of the next frame that end up in the unused columns), column j is channel j.
    __m128i row[8];
    for (unsigned f = 0; f < 8; ++f) row[f] = Load128(frames + f * kChannels * 2);
    __m128i column[8];
    Transpose8x16(row, column);
    for (unsigned j = 0; j < kChannels; ++j) Store128(outs[j], column[j]);
    if (mix != nullptr) {
      __m128i sumLow = _mm_setzero_si128();
      __m128i sumHigh = _mm_setzero_si128();
      for (unsigned j = 0; j < kChannels; ++j) {
        sumLow = _mm_add_epi32(sumLow, _mm_srai_epi32(_mm_unpacklo_epi16(column[j], column[j]), 16));
        sumHigh = _mm_add_epi32(sumHigh, _mm_srai_epi32(_mm_unpackhi_epi16(column[j], column[j]), 16));
      }
      Store128(mix, _mm_packs_epi32(TruncatedQuotient<kChannels>(sumLow), TruncatedQuotient<kChannels>(sumHigh)));
    }
  }
}

// `count` frames starting at `frames` to outs[j] (channel j) and `mix` (when not null), two bytes
// per sample. `end` is the end of the buffer's whole frames: no read goes past it.
template <unsigned kChannels>
void SplitFrames16(const std::uint8_t* frames, std::uint32_t count, const std::uint8_t* end, std::uint8_t* const* outs,
                   std::uint8_t* mix) {
  constexpr std::size_t frameBytes = kChannels * 2;
  std::uint32_t i = 0;
  std::uint8_t* groupOuts[kChannels];
  for (; i + 8 <= count && static_cast<std::size_t>(end - (frames + i * frameBytes)) >= kGroupReadBytes<kChannels>;
       i += 8) {
    for (unsigned j = 0; j < kChannels; ++j) groupOuts[j] = outs[j] + std::size_t{i} * 2;
    SplitGroup8<kChannels>(frames + i * frameBytes, groupOuts, mix != nullptr ? mix + std::size_t{i} * 2 : nullptr);
  }
  for (; i < count; ++i) {
    const std::uint8_t* frame = frames + i * frameBytes;
    std::int32_t sum = 0;
    for (unsigned j = 0; j < kChannels; ++j) {
      std::memcpy(outs[j] + std::size_t{i} * 2, frame + j * 2, 2);
      sum += LoadLe16(frame + j * 2);
    }
    if (mix != nullptr) StoreLe16(mix + std::size_t{i} * 2, sum / static_cast<std::int32_t>(kChannels));
  }
}

// All channel files and the combined file advance together: each has received the same number of
// samples since its header, so their buffers have the same room, and every piece fills all of them
// alike (see WriteSamples16 for why there is always room for one sample).
template <unsigned kChannels>
void SplitAll16(const std::uint8_t* data, std::uint32_t frameCount, OutputFileSet& files) {
  constexpr std::size_t frameBytes = kChannels * 2;
  const std::uint8_t* end = data + std::size_t{frameCount} * frameBytes;
  ChannelWriter* writers[kChannels];
  for (unsigned j = 0; j < kChannels; ++j) writers[j] = &files.ChannelFile(j);
  ChannelWriter* combined = files.CombinedFile();
  std::uint8_t* outs[kChannels];
  for (std::uint32_t done = 0; done < frameCount;) {
    std::size_t room = combined != nullptr ? combined->Room() : ChannelWriter::kBufferBytes;
    for (unsigned j = 0; j < kChannels; ++j) room = std::min(room, writers[j]->Room());
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(frameCount - done, room / 2));
    for (unsigned j = 0; j < kChannels; ++j) outs[j] = writers[j]->Tail();
    SplitFrames16<kChannels>(data + std::size_t{done} * frameBytes, count, end, outs,
                             combined != nullptr ? combined->Tail() : nullptr);
    for (unsigned j = 0; j < kChannels; ++j) writers[j]->Commit(std::size_t{count} * 2);
    if (combined != nullptr) combined->Commit(std::size_t{count} * 2);
    done += count;
  }
}
#endif

void Split16(const std::uint8_t* data, std::uint32_t channels, std::uint32_t frameCount, OutputFileSet& files) {
#if defined(__SSE2__)
  switch (channels) {
    case 2: return SplitAll16<2>(data, frameCount, files);
    case 3: return SplitAll16<3>(data, frameCount, files);
    case 4: return SplitAll16<4>(data, frameCount, files);
    case 5: return SplitAll16<5>(data, frameCount, files);
    case 6: return SplitAll16<6>(data, frameCount, files);
    case 7: return SplitAll16<7>(data, frameCount, files);
    case 8: return SplitAll16<8>(data, frameCount, files);
    default: break;
  }
#endif
  SplitEachFile16(data, channels, frameCount, files);
}

// ---- Any width, one sample at a time ----------------------------------------------------------

std::int32_t SampleValue(const std::uint8_t* sample, std::uint32_t bitsPerSample) {
  if (bitsPerSample == 16) return LoadLe16(sample);
  if (bitsPerSample == 32) return LoadLe16(sample + 2);
  return 0;
}

constexpr std::uint8_t kZeros[64] = {};

void AppendZeros(ChannelWriter& writer, std::size_t count) {
  while (count > 0) {
    const std::size_t n = std::min(count, sizeof kZeros);
    writer.Append(kZeros, n);
    count -= n;
  }
}

void AppendChannelSample(ChannelWriter& writer, const std::uint8_t* sample, std::uint32_t bytesPerSample,
                         std::uint32_t bitsPerSample) {
  if (bytesPerSample >= 3) {
    writer.Append(sample, bytesPerSample);
    return;
  }
  std::uint8_t bytes[2];
  StoreLe16(bytes, SampleValue(sample, bitsPerSample));
  writer.Append(bytes, bytesPerSample);  // 1 byte: the value's low byte
}

void AppendMixSample(ChannelWriter& writer, std::int32_t average, std::uint32_t bytesPerSample) {
  std::uint8_t bytes[2];
  StoreLe16(bytes, average);
  if (bytesPerSample >= 3) AppendZeros(writer, bytesPerSample - 2);
  writer.Append(bytes, std::min<std::uint32_t>(bytesPerSample, 2));
}

void SplitAnyWidth(const std::uint8_t* data, const StreamFormat& format, std::uint32_t frameCount,
                   OutputFileSet& files) {
  const std::uint32_t channels = format.channelCount;
  const std::uint32_t bytesPerSample = format.BytesPerSample();
  const std::size_t frameBytes = std::size_t{bytesPerSample} * channels;
  // Channel by channel: each file still receives its samples in frame order.
  for (std::uint32_t j = 0; j < channels; ++j) {
    ChannelWriter& writer = files.ChannelFile(j);
    const std::uint8_t* sample = data + std::size_t{j} * bytesPerSample;
    for (std::uint32_t i = 0; i < frameCount; ++i, sample += frameBytes) {
      AppendChannelSample(writer, sample, bytesPerSample, format.bitsPerSample);
    }
  }
  ChannelWriter* combined = files.CombinedFile();
  if (combined == nullptr) return;
  for (std::uint32_t i = 0; i < frameCount; ++i) {
    const std::uint8_t* frame = data + i * frameBytes;
    std::int64_t sum = 0;
    for (std::uint32_t j = 0; j < channels; ++j) sum += SampleValue(frame + std::size_t{j} * bytesPerSample, format.bitsPerSample);
    AppendMixSample(*combined, static_cast<std::int32_t>(sum / static_cast<std::int64_t>(channels)), bytesPerSample);
  }
}

}  // namespace

void SplitAndMix(const PcmBuffer& buffer, const StreamFormat& format, OutputFileSet& files) {
  const std::uint32_t bytesPerSample = format.BytesPerSample();
  const std::uint32_t channels = format.channelCount;
  // Below 8 bits there is no whole byte per sample, and without channels no frame: nothing can be
  // split, so nothing is written.
  if (bytesPerSample == 0 || channels == 0) return;
  // In 64 bits, so that no channel count can wrap the frame size and send offsets past the buffer.
  const std::uint64_t frameBytes = std::uint64_t{bytesPerSample} * channels;
  // Every file receives one sample of each frame.
  const auto frameCount = static_cast<std::uint32_t>(buffer.currentLength / frameBytes);
  if (frameCount == 0) return;
  files.AcceptFrames(frameCount);
  if (format.bitsPerSample == 16) {
    Split16(buffer.data, channels, frameCount, files);
  } else {
    SplitAnyWidth(buffer.data, format, frameCount, files);
  }
}
