/*
 * Every frame goes one of two ways, chosen by the caller with MatchesTarget after SetTarget has
 * fixed the stream's layout and rate. ConvertMatching only changes the sample format, through the
 * vector conversion or a format converter that is cached per input format and exact layout.
 * ConvertOther goes through a cached resampler that writes packed float into floats_, and
 * FloatToBlock then narrows that into block_. Drain flushes and frees the resampler at the end of
 * a run of such frames. Both ways reuse block_, so each returned pointer lasts only until the next
 * call, and every way adds to clipped_.
 */
#include "decode/s16_converter.h"

#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "decode/planar_float_to_s16.h"

namespace {

constexpr int kBytesPerS16 = 2;

// The layout to give libswresample: an unspecified layout names no channels, so remixing from or to
// it has nothing to go by; the default layout of its channel count stands in for it.
int UsableLayout(const AVChannelLayout& layout, AVChannelLayout* usable) {
  // An unspecified layout carries only a count, so the default layout for that count is built
  // instead; this path reports success unconditionally.
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(usable, layout.nb_channels);
    return 0;
  }
  return av_channel_layout_copy(usable, &layout);
}

// A planar frame has one plane per channel of nb_samples values, a packed one has a single plane
// of nb_samples * channels values: packed stereo with 1024 samples is one plane of 2048.
std::uint64_t CountClippedInFrame(const AVFrame& frame) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int planes = planar ? frame.ch_layout.nb_channels : 1;
  const std::size_t perPlane =
      static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(planar ? 1 : frame.ch_layout.nb_channels);
  std::uint64_t clipped = 0;
  for (int p = 0; p < planes; ++p) {
    // Mapping to the packed format lets FLTP share the FLT case and DBLP the DBL case.
    switch (av_get_packed_sample_fmt(format)) {
      case AV_SAMPLE_FMT_FLT:
        clipped += CountClippedSamples(reinterpret_cast<const float*>(frame.extended_data[p]), perPlane);
        break;
      case AV_SAMPLE_FMT_DBL:
        clipped += CountClippedSamples(reinterpret_cast<const double*>(frame.extended_data[p]), perPlane);
        break;
      // Every plane has the same format, so leaving at the first plane loses no count.
      default:  // integer samples narrow by a shift and never clip
        return 0;
    }
  }
  return clipped;
}

}  // namespace

bool SameChannelLayout(const AVChannelLayout& a, const AVChannelLayout& b) {
  if (a.nb_channels != b.nb_channels) return false;
  if (a.order == AV_CHANNEL_ORDER_UNSPEC || b.order == AV_CHANNEL_ORDER_UNSPEC) return true;
  return av_channel_layout_compare(&a, &b) == 0;
}

void S16Converter::SwrDeleter::operator()(SwrContext* swr) const { swr_free(&swr); }
void S16Converter::AvFreeDeleter::operator()(std::uint8_t* p) const { av_free(p); }

S16Converter::S16Converter() = default;

S16Converter::~S16Converter() {
  // The unique_ptr members free the contexts and buffers; the layouts need their own uninit.
  av_channel_layout_uninit(&targetLayout_);
  av_channel_layout_uninit(&formatConverterLayout_);
  av_channel_layout_uninit(&resamplerLayout_);
}

int S16Converter::SetTarget(const AVChannelLayout& layout, int sampleRate) {
  // Releases whatever the old layout holds before the copy replaces it.
  av_channel_layout_uninit(&targetLayout_);
  targetRate_ = sampleRate;
  return av_channel_layout_copy(&targetLayout_, &layout);
}

bool S16Converter::MatchesTarget(const AVFrame& frame) const {
  return frame.sample_rate == targetRate_ && SameChannelLayout(frame.ch_layout, targetLayout_);
}

// Makes `buffer` at least `bytes` long (contents not kept).
int S16Converter::Reserve(Bytes& buffer, std::uint64_t& capacity, std::uint64_t bytes) {
  // Reserve only ever grows a buffer. After a failed allocation, buffer and capacity are both
  // empty, so the next call tries again.
  if (capacity >= bytes) return 0;
  // A decoded frame is a few thousand samples; this bound only keeps the arithmetic exact.
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return AVERROR(ERANGE);
  buffer.reset(static_cast<std::uint8_t*>(av_malloc(static_cast<std::size_t>(bytes))));
  capacity = buffer ? bytes : 0;
  return buffer ? 0 : AVERROR(ENOMEM);
}

std::uint64_t S16Converter::MatchingBytes(const AVFrame& frame) {
  return static_cast<std::uint64_t>(frame.nb_samples) * static_cast<std::uint64_t>(frame.ch_layout.nb_channels) *
         kBytesPerS16;
}

int S16Converter::ConvertMatching(const AVFrame& frame, const std::uint8_t** data, std::uint32_t* length) {
  const std::uint64_t bytes = MatchingBytes(frame);
  // An oversized frame is refused with ERANGE before anything is written.
  if (bytes > std::numeric_limits<std::uint32_t>::max() / 2) return AVERROR(ERANGE);
  // Packed 16-bit input is handed out without a copy, so the block lives in the frame's memory.
  // Integer samples add nothing to clipped_.
  if (frame.format == AV_SAMPLE_FMT_S16) {
    *data = frame.data[0];
    *length = static_cast<std::uint32_t>(bytes);
    return 0;
  }
  // The slack covers the 16-byte stores of the vector conversion past the last frame.
  if (const int rc = Reserve(block_, blockCapacity_, bytes + kInterleaveOutputSlack); rc < 0) return rc;
  *data = block_.get();
  return ConvertMatchingInto(frame, block_.get(), length);
}

int S16Converter::ConvertMatchingInto(const AVFrame& frame, std::uint8_t* out, std::uint32_t* length) {
  const int channels = frame.ch_layout.nb_channels;
  const std::uint64_t bytes = MatchingBytes(frame);
  if (bytes > std::numeric_limits<std::uint32_t>::max() / 2) return AVERROR(ERANGE);
  if (frame.format == AV_SAMPLE_FMT_S16) {
    std::memcpy(out, frame.data[0], static_cast<std::size_t>(bytes));
    *length = static_cast<std::uint32_t>(bytes);
    return 0;
  }
  // Planar float with 3 to 8 channels (5.1 AAC, say): our own vector conversion writes exactly what
  // libswresample's generic one would, several times faster. One and two channels, and every other
  // format, stay with libswresample, which has vector code of its own for them.
  if (kVectorPlanarFloatToS16 && frame.format == AV_SAMPLE_FMT_FLTP && channels >= 3 && channels <= 8) {
    clipped_ += InterleavePlanarFloatToS16(reinterpret_cast<const float* const*>(frame.extended_data),
                                           static_cast<std::uint32_t>(channels),
                                           static_cast<std::uint32_t>(frame.nb_samples), out);
    *length = static_cast<std::uint32_t>(bytes);
    return 0;
  }

  // The exact layout compare is stricter than SameChannelLayout: two unspecified layouts of equal
  // count still rebuild the converter only if av_channel_layout_compare tells them apart.
  if (!formatConverter_ || formatConverterFormat_ != frame.format ||
      av_channel_layout_compare(&formatConverterLayout_, &frame.ch_layout) != 0) {
    // The cached state is cleared before setup, so a failure below leaves formatConverterFormat_
    // at -1 and the next frame tries again.
    formatConverter_.reset();
    av_channel_layout_uninit(&formatConverterLayout_);
    formatConverterFormat_ = -1;
    SwrContext* swr = nullptr;
    const auto inputFormat = static_cast<AVSampleFormat>(frame.format);
    // (libswresample 4 takes the layouts through non-const pointers but only reads them.)
    auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
    // Input and output share layout and rate, so only the sample format changes.
    int rc = swr_alloc_set_opts2(&swr, layout, AV_SAMPLE_FMT_S16, frame.sample_rate, layout, inputFormat,
                                 frame.sample_rate, 0, nullptr);
    if (rc < 0) return rc;
    formatConverter_.reset(swr);
    if ((rc = swr_init(swr)) < 0 || (rc = av_channel_layout_copy(&formatConverterLayout_, &frame.ch_layout)) < 0) {
      formatConverter_.reset();
      return rc;
    }
    formatConverterFormat_ = frame.format;
  }

  // With equal rates nothing is held back, so room for nb_samples output frames suffices.
  const int converted = swr_convert(formatConverter_.get(), &out, frame.nb_samples,
                                    const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
  if (converted < 0) return converted;
  // Clipping is counted from the source samples, not from the 16-bit output.
  clipped_ += CountClippedInFrame(frame);
  *length = static_cast<std::uint32_t>(converted) * static_cast<std::uint32_t>(channels) * kBytesPerS16;
  return 0;
}

bool S16Converter::ResamplerTakes(const AVFrame& frame) const {
  // Any change in the input's rate, sample format or exact layout needs a new resampler.
  return resampler_ && resamplerRate_ == frame.sample_rate && resamplerFormat_ == frame.format &&
         av_channel_layout_compare(&resamplerLayout_, &frame.ch_layout) == 0;
}

int S16Converter::ConvertOther(const AVFrame& frame, const std::uint8_t** data, std::uint32_t* length) {
  if (!ResamplerTakes(frame)) {
    resampler_.reset();
    av_channel_layout_uninit(&resamplerLayout_);
    AVChannelLayout input{};
    AVChannelLayout output{};
    int rc = UsableLayout(frame.ch_layout, &input);
    // The temporary layouts are released below on every path, whether or not the allocation
    // succeeded.
    if (rc >= 0) rc = UsableLayout(targetLayout_, &output);
    SwrContext* swr = nullptr;
    if (rc >= 0) {
      // The output is packed float at the target layout and rate. Narrowing to 16 bits is left to
      // FloatToBlock, which also counts what clips.
      rc = swr_alloc_set_opts2(&swr, &output, AV_SAMPLE_FMT_FLT, targetRate_, &input,
                               static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    }
    av_channel_layout_uninit(&input);
    av_channel_layout_uninit(&output);
    if (rc < 0) return rc;
    resampler_.reset(swr);
    // A down-mix is scaled so that full-scale input cannot exceed full scale, as libswresample
    // does by itself when it writes integer samples (with float output it would not).
    if ((rc = av_opt_set_double(swr, "rematrix_maxval", 1.0, 0)) < 0 || (rc = swr_init(swr)) < 0 ||
        (rc = av_channel_layout_copy(&resamplerLayout_, &frame.ch_layout)) < 0) {
      resampler_.reset();
      return rc;
    }
    // Rate and format are recorded only once the whole setup has succeeded, so a half-built
    // resampler is never taken as matching.
    resamplerRate_ = frame.sample_rate;
    resamplerFormat_ = frame.format;
  }
  // This is an upper bound on the output for this input plus whatever the resampler already holds.
  const int capacity = swr_get_out_samples(resampler_.get(), frame.nb_samples);
  if (capacity < 0) return capacity;
  // For example, a capacity of 1200 frames in a 6-channel target needs 1200 * 6 * 4 = 28800 bytes.
  const std::uint64_t floatBytes =
      static_cast<std::uint64_t>(capacity) * static_cast<std::uint64_t>(targetLayout_.nb_channels) * sizeof(float);
  if (const int rc = Reserve(floats_, floatsCapacity_, floatBytes); rc < 0) return rc;
  std::uint8_t* out = floats_.get();
  // The converted count may be below capacity, even 0, while samples are still buffered.
  const int converted = swr_convert(resampler_.get(), &out, capacity,
                                    const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
  if (converted < 0) return converted;
  return FloatToBlock(converted, data, length);
}

int S16Converter::Drain(const std::uint8_t** data, std::uint32_t* length) {
  *data = nullptr;
  *length = 0;
  // Without a resampler there is nothing held back: an empty block and success.
  if (!resampler_) return 0;
  int rc = swr_get_out_samples(resampler_.get(), 0);
  if (rc >= 0) {
    const int capacity = rc;
    const std::uint64_t floatBytes =
        static_cast<std::uint64_t>(capacity) * static_cast<std::uint64_t>(targetLayout_.nb_channels) * sizeof(float);
    rc = Reserve(floats_, floatsCapacity_, floatBytes);
    if (rc >= 0) {
      std::uint8_t* out = floats_.get();
      // A null input with 0 samples asks libswresample to flush what it holds.
      rc = swr_convert(resampler_.get(), &out, capacity, nullptr, 0);
    }
    if (rc >= 0) rc = FloatToBlock(rc, data, length);
  }
  // The resampler is released whether or not the flush worked, so ResamplerActive turns false and
  // the next ConvertOther builds a fresh one.
  resampler_.reset();
  av_channel_layout_uninit(&resamplerLayout_);
  return rc;
}

// The first `samples` frames of floats_ (packed float in the target layout) to 16 bits in block_.
int S16Converter::FloatToBlock(int samples, const std::uint8_t** data, std::uint32_t* length) {
  // For example, 480 frames in stereo are 960 values, a 1920-byte block, with 16 bytes of slack
  // reserved on top.
  const std::uint64_t values =
      static_cast<std::uint64_t>(samples) * static_cast<std::uint64_t>(targetLayout_.nb_channels);
  if (values * kBytesPerS16 > std::numeric_limits<std::uint32_t>::max() / 2) return AVERROR(ERANGE);
  if (const int rc = Reserve(block_, blockCapacity_, values * kBytesPerS16 + kInterleaveOutputSlack); rc < 0) {
    return rc;
  }
  // Packed samples are one plane of samples * channels values.
  const float* plane = reinterpret_cast<const float*>(floats_.get());
  // Packed floats passed as a single channel of `values` frames convert in their existing order,
  // which is already interleaved.
  clipped_ += InterleavePlanarFloatToS16(&plane, 1, static_cast<std::uint32_t>(values), block_.get());
  *data = block_.get();
  *length = static_cast<std::uint32_t>(values * kBytesPerS16);
  return 0;
}
