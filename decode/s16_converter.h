#pragma once

// Decoded FFmpeg frames to the blocks the decoder hands out: interleaved 16-bit little-endian PCM
// in the stream's channel layout and rate. Used by decode/ffmpeg_decoder.cpp only.
//
// A frame in the stream's own layout and rate changes only its sample format: 16-bit input is
// handed out as it is, planar float with 3 to 8 channels goes through our vector conversion
// (decode/planar_float_to_s16), everything else through libswresample with identical input and
// output layouts and rates. Nothing is remixed or resampled, so the samples are exactly what the
// ffmpeg command writes for the same frames.
//
// A frame in another layout or rate (a damaged header, a broadcast that switches from stereo to
// 5.1) is remixed and resampled by libswresample to the stream's layout and rate, through 32-bit
// float; consecutive such frames share one resampler, whose last samples come out when the run
// of them ends (Drain).
//
// Samples that the conversion to 16 bits saturates are counted: those of float and double sources
// whose rounded value lies outside [-32768, 32767], and those of remixed or resampled frames.

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

struct SwrContext;

// Whether two layouts name the same channels in the same order. An unspecified layout matches any
// layout of the same channel count: it names no channels, so nothing tells the two apart.
bool SameChannelLayout(const AVChannelLayout& a, const AVChannelLayout& b);

class S16Converter {
 public:
  S16Converter();
  ~S16Converter();
  S16Converter(const S16Converter&) = delete;
  S16Converter& operator=(const S16Converter&) = delete;

  // Sets the layout and rate of the stream; every block comes out in them.
  int SetTarget(const AVChannelLayout& layout, int sampleRate);

  // Whether `frame` is in the stream's layout (SameChannelLayout) and rate.
  bool MatchesTarget(const AVFrame& frame) const;

  // Converts a frame that MatchesTarget. Returns 0 and sets `data` and `length` (the frame's own
  // memory or ours, valid until the next call), or a negative FFmpeg error code.
  int ConvertMatching(const AVFrame& frame, const std::uint8_t** data, std::uint32_t* length);
  // The same into `out`, which must hold MatchingBytes(frame) + kInterleaveOutputSlack bytes
  // (decode/planar_float_to_s16.h); 16-bit frames are copied.
  int ConvertMatchingInto(const AVFrame& frame, std::uint8_t* out, std::uint32_t* length);
  // The length of a matching frame's block.
  static std::uint64_t MatchingBytes(const AVFrame& frame);

  // Remixes and resamples a frame in another layout or rate. The block may be shorter than the
  // frame (even empty) while the resampler holds samples back; Drain gives them out.
  int ConvertOther(const AVFrame& frame, const std::uint8_t** data, std::uint32_t* length);
  // Whether the resampler of ConvertOther is set up for `frame`'s layout, rate and sample format.
  bool ResamplerTakes(const AVFrame& frame) const;
  // Whether frames went through ConvertOther since the last Drain.
  bool ResamplerActive() const { return resampler_ != nullptr; }
  // The samples the resampler still holds, as one block; it is then released.
  int Drain(const std::uint8_t** data, std::uint32_t* length);

  std::uint64_t clippedSamples() const { return clipped_; }

 private:
  struct SwrDeleter {
    void operator()(SwrContext* swr) const;
  };
  struct AvFreeDeleter {
    void operator()(std::uint8_t* p) const;
  };
  using Swr = std::unique_ptr<SwrContext, SwrDeleter>;
  using Bytes = std::unique_ptr<std::uint8_t, AvFreeDeleter>;

  static int Reserve(Bytes& buffer, std::uint64_t& capacity, std::uint64_t bytes);
  int FloatToBlock(int samples, const std::uint8_t** data, std::uint32_t* length);

  AVChannelLayout targetLayout_{};
  int targetRate_ = 0;

  // Sample format conversion of matching frames.
  Swr formatConverter_;
  int formatConverterFormat_ = -1;
  AVChannelLayout formatConverterLayout_{};

  // Remixing and resampling of the other frames, set up for one input layout, rate and format.
  Swr resampler_;
  AVChannelLayout resamplerLayout_{};
  int resamplerRate_ = 0;
  int resamplerFormat_ = -1;

  Bytes block_;
  std::uint64_t blockCapacity_ = 0;
  Bytes floats_;
  std::uint64_t floatsCapacity_ = 0;

  std::uint64_t clipped_ = 0;
};
