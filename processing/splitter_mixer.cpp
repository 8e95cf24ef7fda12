#include "processing/splitter_mixer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "wav/output_file_set.h"

// Output bytes per sample width (bytesPerSample = bitsPerSample / 8, whole bytes):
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
// that fills the writers' buffers directly, one channel at a time; the order of the bytes within
// each file is the same as appending sample by sample, frame by frame. Every other width, and a
// buffer that reaches the size cap of a file, goes through a plain per-sample path.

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

// ---- 16-bit path ------------------------------------------------------------------------------
// kChannels > 0 fixes the channel count at compile time (stride and divisor become constants, so
// the loops vectorise and the division becomes a multiplication); 0 takes it from `channels`.

template <unsigned kChannels>
void CopyChannel16(const std::uint8_t* frames, std::uint32_t channels, std::uint32_t channel, std::uint32_t count,
                   std::uint8_t* out) {
  const std::size_t stride = kChannels != 0 ? kChannels : channels;
  if (stride == 1) {
    std::memcpy(out, frames, std::size_t{count} * 2);
    return;
  }
  const std::uint8_t* in = frames + std::size_t{channel} * 2;
  for (std::uint32_t i = 0; i < count; ++i) std::memcpy(out + std::size_t{i} * 2, in + i * stride * 2, 2);
}

// Signed average truncated toward zero, as C++ integer division does.
template <unsigned kChannels>
void MixFrames16(const std::uint8_t* frames, std::uint32_t channels, std::uint32_t count, std::uint8_t* out) {
  if constexpr (kChannels != 0) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* frame = frames + std::size_t{i} * kChannels * 2;
      std::int32_t sum = 0;
      for (unsigned j = 0; j < kChannels; ++j) sum += LoadLe16(frame + j * 2);
      StoreLe16(out + std::size_t{i} * 2, sum / static_cast<std::int32_t>(kChannels));
    }
  } else {
    // 64-bit sum: no channel count can overflow it.
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* frame = frames + std::size_t{i} * channels * 2;
      std::int64_t sum = 0;
      for (std::uint32_t j = 0; j < channels; ++j) sum += LoadLe16(frame + std::size_t{j} * 2);
      StoreLe16(out + std::size_t{i} * 2, static_cast<std::int32_t>(sum / static_cast<std::int64_t>(channels)));
    }
  }
}

// Produces `frameCount` 2-byte samples into `writer` in pieces that fit its buffer. fill(first, n,
// out) writes the samples of frames first … first + n - 1 at out.
template <class Fill>
void WriteSamples16(ChannelWriter& writer, std::uint32_t frameCount, Fill fill) {
  std::uint32_t done = 0;
  while (done < frameCount) {
    const std::size_t room = writer.Room() / 2;
    if (room == 0) {
      // Less than a whole sample of room (only on a writer that is closed, or filled to an odd
      // length by other means): this one sample goes through Append, which drains the buffer.
      std::uint8_t sample[2];
      fill(done, 1, sample);
      writer.Append(sample, 2);
      ++done;
      continue;
    }
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(frameCount - done, room));
    fill(done, count, writer.Tail());
    writer.Commit(std::size_t{count} * 2);
    done += count;
  }
}

template <unsigned kChannels>
void Split16(const std::uint8_t* data, std::uint32_t channels, std::uint32_t frameCount, bool mix,
             OutputFileSet& files) {
  const std::size_t frameBytes = std::size_t{channels} * 2;
  for (std::uint32_t j = 0; j < channels; ++j) {
    WriteSamples16(files.channelWriters[j], frameCount, [&](std::uint32_t first, std::uint32_t n, std::uint8_t* out) {
      CopyChannel16<kChannels>(data + first * frameBytes, channels, j, n, out);
    });
  }
  if (mix) {
    WriteSamples16(files.combinedStream, frameCount, [&](std::uint32_t first, std::uint32_t n, std::uint8_t* out) {
      MixFrames16<kChannels>(data + first * frameBytes, channels, n, out);
    });
  }
}

void Split16Dispatch(const std::uint8_t* data, std::uint32_t channels, std::uint32_t frameCount, bool mix,
                     OutputFileSet& files) {
  switch (channels) {
    case 1: return Split16<1>(data, channels, frameCount, mix, files);
    case 2: return Split16<2>(data, channels, frameCount, mix, files);
    case 3: return Split16<3>(data, channels, frameCount, mix, files);
    case 4: return Split16<4>(data, channels, frameCount, mix, files);
    case 5: return Split16<5>(data, channels, frameCount, mix, files);
    case 6: return Split16<6>(data, channels, frameCount, mix, files);
    case 7: return Split16<7>(data, channels, frameCount, mix, files);
    case 8: return Split16<8>(data, channels, frameCount, mix, files);
    default: return Split16<0>(data, channels, frameCount, mix, files);
  }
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

void SplitAnyWidth(const std::uint8_t* data, const StreamFormat& format, std::uint32_t bytesPerSample,
                   std::uint32_t frameCount, bool mix, OutputFileSet& files) {
  const std::uint32_t channels = format.channelCount;
  const std::size_t frameBytes = std::size_t{bytesPerSample} * channels;
  const std::uint32_t limit = files.dataByteLimit;
  // Channel by channel: each file still receives its samples in frame order, and the frames that
  // fit under the cap are counted once per file instead of tested per sample.
  for (std::uint32_t j = 0; j < channels; ++j) {
    const std::uint32_t fitting = std::min(frameCount, (limit - files.channelBytes[j]) / bytesPerSample);
    if (fitting < frameCount) files.channelDropped[j] = true;
    const std::uint8_t* sample = data + std::size_t{j} * bytesPerSample;
    for (std::uint32_t i = 0; i < fitting; ++i, sample += frameBytes) {
      AppendChannelSample(files.channelWriters[j], sample, bytesPerSample, format.bitsPerSample);
    }
    files.channelBytes[j] += fitting * bytesPerSample;
  }
  if (!mix) return;
  const std::uint32_t mixFrames = std::min(frameCount, (limit - files.combinedBytes) / bytesPerSample);
  if (mixFrames < frameCount) files.combinedDropped = true;
  files.combinedBytes += mixFrames * bytesPerSample;
  for (std::uint32_t i = 0; i < mixFrames; ++i) {
    const std::uint8_t* frame = data + i * frameBytes;
    std::int64_t sum = 0;
    for (std::uint32_t j = 0; j < channels; ++j) sum += SampleValue(frame + std::size_t{j} * bytesPerSample, format.bitsPerSample);
    AppendMixSample(files.combinedStream, static_cast<std::int32_t>(sum / static_cast<std::int64_t>(channels)),
                    bytesPerSample);
  }
}

}  // namespace

void SplitAndMix(const PcmBuffer& buffer, const StreamFormat& format, bool writeCombinedMono, OutputFileSet& files) {
  const std::uint32_t bytesPerSample = format.bitsPerSample >> 3;
  const std::uint32_t channels = format.channelCount;
  // Below 8 bits there is no whole byte per sample, and without channels no frame: nothing can be
  // split, so nothing is written.
  if (bytesPerSample == 0 || channels == 0) return;
  // In 64 bits, so that no channel count can wrap the frame size and send offsets past the buffer.
  const std::uint64_t frameBytes = std::uint64_t{bytesPerSample} * channels;
  const auto frameCount = static_cast<std::uint32_t>(buffer.currentLength / frameBytes);
  if (frameCount == 0) return;
  const bool mix = writeCombinedMono && channels > 1;

  // Every file receives frameCount samples; one check per buffer tells whether all of them fit
  // under the size cap. Counters never exceed the cap, so the subtractions cannot wrap.
  const std::uint32_t bufferBytes = frameCount * bytesPerSample;  // <= currentLength
  const std::uint32_t limit = files.dataByteLimit;
  bool fits = !mix || limit - files.combinedBytes >= bufferBytes;
  for (std::uint32_t j = 0; fits && j < channels; ++j) fits = limit - files.channelBytes[j] >= bufferBytes;

  if (fits && format.bitsPerSample == 16) {
    Split16Dispatch(buffer.data, channels, frameCount, mix, files);
    for (std::uint32_t j = 0; j < channels; ++j) files.channelBytes[j] += bufferBytes;
    if (mix) files.combinedBytes += bufferBytes;
    return;
  }
  SplitAnyWidth(buffer.data, format, bytesPerSample, frameCount, mix, files);
}
