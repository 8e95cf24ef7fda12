// The decoding platform on FFmpeg's libraries; the only code that includes FFmpeg headers.
//
// What it delivers: 16-bit signed little-endian interleaved PCM at the sample rate and with the
// channel count of the first audio stream (the audio stream with the lowest index). The sample
// format is converted through libswresample (or, for planar float with 3 to 8 channels, by
// decode/planar_float_to_s16 with the same result); the audio is never resampled, down-mixed or
// re-ordered, so every source channel stays a channel of its own, in the decoder's order, and a
// 16-bit source comes out bit-exact.
//
// Safety: the layer reads the one file the caller named and nothing else. It opens that file
// itself with open(2) and gives FFmpeg an I/O context on the descriptor; the name is used only as
// a hint for recognising raw formats by extension, never parsed as a URL or protocol. Every
// further open that a demuxer attempts (a playlist entry, a concat list, a data reference) is
// refused by our io_open, and the protocol whitelist matches no protocol, which also stops
// demuxers that would open a nested input or a network socket on their own.
//
// Threads and memory: the decoder runs with one thread on the caller's thread; one packet, one
// decoded frame and one conversion buffer are reused for the whole input.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "common/console.h"
#include "decode/media_platform.h"
#include "decode/planar_float_to_s16.h"

namespace {

// Large reads keep the number of system calls per second of audio low on fast decoders.
constexpr int kIoBufferSize = 256 * 1024;

// Packet size of the WAV and W64 demuxers: 64 KiB, a third of a second of 16-bit stereo at
// 44.1 kHz, still well inside the caches and below the size at which the C library starts to
// map each allocation afresh.
constexpr int kPcmPacketBytes = 64 * 1024;

// A demuxer that keeps returning packets that decode to nothing while the file position stays
// put would otherwise spin for ever; this many such packets in a row end the read as a failure.
// Parsers split one read into at most a few hundred packets, far below this.
constexpr int kMaxStalledPackets = 100000;

// Decoders may return errors once the input has ended; after this many in a row while draining
// the stream is over.
constexpr int kMaxDrainErrors = 64;

constexpr std::uint32_t kDeliveredBitsPerSample = 16;
constexpr int kBytesPerDeliveredSample = 2;

// The platform's duration unit is 100 ns; FFmpeg's is AV_TIME_BASE (1,000,000) per second.
constexpr std::uint64_t kDurationUnitsPerTimeBaseUnit = 10'000'000 / AV_TIME_BASE;

struct IoContextDeleter {
  void operator()(AVIOContext* io) const {
    // The context may have replaced its buffer, so the one it holds now is the one to free.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatContextDeleter {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ResamplerDeleter {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};
struct AvFreeDeleter {
  void operator()(std::uint8_t* p) const { av_free(p); }
};

class FileDescriptor {
 public:
  FileDescriptor() = default;
  ~FileDescriptor() { Reset(-1); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace

struct MediaType {
  std::map<MediaAttribute, MediaGuid> guids;
  std::map<MediaAttribute, std::uint32_t> values;
};

// A sample and its buffer are views of the reader's current decoded block; the block stays valid
// until the next ReadSample, which the caller makes only after releasing both.
struct MediaSample {
  MediaSourceReader* reader = nullptr;
};
struct MediaBuffer {
  MediaSourceReader* reader = nullptr;
};

// Members are declared in the order they are acquired, so they are freed in reverse.
struct MediaSourceReader {
  ~MediaSourceReader() { av_channel_layout_uninit(&converterLayout); }

  FileDescriptor file;
  std::unique_ptr<AVIOContext, IoContextDeleter> io;
  std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> decoder;
  std::unique_ptr<AVPacket, PacketDeleter> packet;
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  std::unique_ptr<SwrContext, ResamplerDeleter> converter;
  std::unique_ptr<std::uint8_t, AvFreeDeleter> converted;
  int convertedCapacity = 0;  // bytes

  // What the converter was set up for.
  int converterFormat = AV_SAMPLE_FMT_NONE;
  AVChannelLayout converterLayout{};

  int streamIndex = -1;
  bool configured = false;
  std::uint32_t channelCount = 0;
  std::uint32_t sampleRate = 0;

  bool framePending = false;   // the frame decoded ahead by SetCurrentMediaType is still to deliver
  bool failedAhead = false;    // decoding ahead failed; the first read reports it
  bool draining = false;       // the input has ended and the decoder has been flushed
  bool ended = false;
  int stalledPackets = 0;
  std::int64_t lastPosition = -1;
  bool warnedDamaged = false;

  // The block lent out by the last ReadSample.
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  MediaSample sample;
  MediaBuffer buffer;
};

namespace {

int ReadFromFile(void* opaque, std::uint8_t* buf, int size) {
  const int fd = static_cast<MediaSourceReader*>(opaque)->file.get();
  for (;;) {
    const ssize_t n = read(fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t SeekInFile(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<MediaSourceReader*>(opaque)->file.get();
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return AVERROR(ENOSYS);
    return st.st_size;
  }
  const off_t position = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : position;
}

// No demuxer may open anything beyond the file the caller named.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// A decoder's error other than running out of memory means the packet was damaged or uses
// something the decoder does not support; players skip such a packet and go on, and so do we.
bool IsSkippableDecodeError(int error) { return error != AVERROR(ENOMEM); }

void WarnDamaged(MediaSourceReader& r) {
  if (r.warnedDamaged) return;
  r.warnedDamaged = true;
  WriteErrorLine("Warning: Skipped damaged audio data.");
}

enum class DecodeResult { Frame, End, Failed };

// Decodes until the next non-empty frame of the chosen stream (left in r.frame), the end of the
// stream, or a failure. Packets of other streams are dropped undecoded.
DecodeResult DecodeNextFrame(MediaSourceReader& r) {
  AVFormatContext* format = r.format.get();
  AVCodecContext* decoder = r.decoder.get();
  AVPacket* packet = r.packet.get();
  int drainErrors = 0;
  for (;;) {
    int rc = avcodec_receive_frame(decoder, r.frame.get());
    if (rc == 0) {
      if (r.frame->nb_samples > 0) {
        r.stalledPackets = 0;
        return DecodeResult::Frame;
      }
      continue;
    }
    if (rc == AVERROR_EOF) return DecodeResult::End;
    if (rc != AVERROR(EAGAIN)) {
      if (!IsSkippableDecodeError(rc)) return DecodeResult::Failed;
      WarnDamaged(r);
      if (r.draining && ++drainErrors >= kMaxDrainErrors) return DecodeResult::End;
      continue;
    }
    if (r.draining) return DecodeResult::End;  // a flushed decoder has nothing more to give

    rc = av_read_frame(format, packet);
    if (rc < 0) {
      // Some demuxers report a truncated last packet as invalid data at the end of the file;
      // that is the end of the input too. A failed read(2) also marks the I/O context as at its
      // end, but leaves its error behind: that one is a read failure.
      // (A demuxer that reads no file of its own has no I/O context.)
      AVIOContext* io = format->pb;
      const bool ioFailed = io != nullptr && io->error < 0 && io->error != AVERROR_EOF;
      if (ioFailed || (rc != AVERROR_EOF && (io == nullptr || !avio_feof(io)))) return DecodeResult::Failed;
      r.draining = true;
      avcodec_send_packet(decoder, nullptr);
      continue;
    }
    const std::int64_t position = format->pb != nullptr ? avio_tell(format->pb) : -1;
    if (position != r.lastPosition) {
      r.lastPosition = position;
      r.stalledPackets = 0;
    } else if (++r.stalledPackets > kMaxStalledPackets) {
      av_packet_unref(packet);
      return DecodeResult::Failed;
    }
    if (packet->stream_index != r.streamIndex) {
      av_packet_unref(packet);
      continue;
    }
    rc = avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
      if (!IsSkippableDecodeError(rc)) return DecodeResult::Failed;
      WarnDamaged(r);
    }
  }
}

// Makes the conversion buffer at least `bytes` long; false when memory runs out.
bool ReserveConverted(MediaSourceReader& r, std::uint64_t bytes) {
  if (static_cast<std::uint64_t>(r.convertedCapacity) >= bytes) return true;
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
  r.converted.reset(static_cast<std::uint8_t*>(av_malloc(static_cast<size_t>(bytes))));
  r.convertedCapacity = r.converted ? static_cast<int>(bytes) : 0;
  return r.converted != nullptr;
}

// Points r.data at the current frame as packed 16-bit PCM: the frame itself when the decoder
// already produced that, otherwise a conversion of the sample format only (no rematrixing, no
// resampling): our own for planar float with 3 to 8 channels, libswresample's with identical
// input and output layouts and rates for everything else.
bool PrepareBlock(MediaSourceReader& r) {
  AVFrame* frame = r.frame.get();
  const int channels = frame->ch_layout.nb_channels;
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(frame->nb_samples) * static_cast<std::uint64_t>(channels) * kBytesPerDeliveredSample;
  // A decoded frame is a few thousand samples; this bound only keeps the arithmetic below exact.
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
  if (frame->format == AV_SAMPLE_FMT_S16) {
    r.data = frame->data[0];
    r.length = static_cast<std::uint32_t>(bytes);
    return true;
  }
  // Planar float with 3 to 8 channels (5.1 AAC, say): our own vector conversion writes exactly
  // what libswresample's generic one would, several times faster. One and two channels, and every
  // other format, stay with libswresample, which has vector code of its own for them.
  if (kVectorPlanarFloatToS16 && frame->format == AV_SAMPLE_FMT_FLTP && channels >= 3 && channels <= 8) {
    if (!ReserveConverted(r, bytes + kInterleaveOutputSlack)) return false;
    InterleavePlanarFloatToS16(reinterpret_cast<const float* const*>(frame->extended_data),
                               static_cast<std::uint32_t>(channels), static_cast<std::uint32_t>(frame->nb_samples),
                               r.converted.get());
    r.data = r.converted.get();
    r.length = static_cast<std::uint32_t>(bytes);
    return true;
  }

  if (!r.converter || r.converterFormat != frame->format ||
      av_channel_layout_compare(&r.converterLayout, &frame->ch_layout) != 0) {
    r.converter.reset();
    av_channel_layout_uninit(&r.converterLayout);
    r.converterFormat = AV_SAMPLE_FMT_NONE;
    SwrContext* swr = nullptr;
    const auto inputFormat = static_cast<AVSampleFormat>(frame->format);
    if (swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_S16, frame->sample_rate, &frame->ch_layout,
                            inputFormat, frame->sample_rate, 0, nullptr) < 0) {
      return false;
    }
    r.converter.reset(swr);
    if (swr_init(swr) < 0 || av_channel_layout_copy(&r.converterLayout, &frame->ch_layout) < 0) {
      r.converter.reset();
      return false;
    }
    r.converterFormat = frame->format;
  }

  if (!ReserveConverted(r, bytes)) return false;
  std::uint8_t* out = r.converted.get();
  const int converted =
      swr_convert(r.converter.get(), &out, frame->nb_samples, const_cast<const std::uint8_t**>(frame->extended_data),
                  frame->nb_samples);
  if (converted < 0) return false;
  r.data = out;
  r.length = static_cast<std::uint32_t>(converted) * static_cast<std::uint32_t>(channels) * kBytesPerDeliveredSample;
  return true;
}

class FfmpegPlatform final : public MediaPlatform {
 public:
  bool Startup() override {
    // Only the tool's own messages may reach standard error.
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }

  void Shutdown() override {}

  bool CreateSourceReader(const std::string& utf8Path, MediaSourceReader** reader) override {
    auto r = std::make_unique<MediaSourceReader>();
    r->file.Reset(open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (r->file.get() < 0) return false;

    auto* ioBuffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (ioBuffer == nullptr) return false;
    AVIOContext* io = avio_alloc_context(ioBuffer, kIoBufferSize, 0, r.get(), ReadFromFile, nullptr, SeekInFile);
    if (io == nullptr) {
      av_free(ioBuffer);
      return false;
    }
    r->io.reset(io);
    // A pipe or a device is read straight through: demuxers then skip their optional seeks
    // (to a trailing tag, say) instead of failing on them.
    struct stat st {};
    if (fstat(r->file.get(), &st) == 0 && !S_ISREG(st.st_mode)) io->seekable = 0;

    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) return false;
    format->pb = io;
    format->io_open = RefuseOpen;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    // With a caller-supplied I/O context the name is only a hint for probing by extension.
    const int opened = avformat_open_input(&format, utf8Path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return false;  // avformat_open_input has freed the context
    r->format.reset(format);
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    // WAV and W64 cut their data into 4096-byte packets unless told otherwise, and every packet
    // costs an allocation, two copies and a trip through the decoder; larger packets carry the same
    // bytes in whole blocks. Set only now, so that probing the stream (DTS or AC-3 carried in a
    // WAV file) sees what it always sees.
    if (std::strcmp(format->iformat->name, "wav") == 0 || std::strcmp(format->iformat->name, "w64") == 0) {
      av_opt_set_int(format->priv_data, "max_size", kPcmPacketBytes, 0);
    }

    r->sample.reader = r.get();
    r->buffer.reader = r.get();
    *reader = r.release();
    return true;
  }

  bool CreateMediaType(MediaType** type) override {
    *type = new MediaType;
    return true;
  }

  bool SetGuid(MediaType* type, MediaAttribute key, MediaGuid value) override {
    if (type == nullptr) return false;
    type->guids[key] = value;
    return true;
  }

  bool SetUInt32(MediaType* type, MediaAttribute key, std::uint32_t value) override {
    if (type == nullptr) return false;
    type->values[key] = value;
    return true;
  }

  // Only 16-bit PCM is offered. The requested rate and channel count are not applied: the output
  // keeps the source's, and GetCurrentMediaType reports them.
  bool SetCurrentMediaType(MediaSourceReader* reader, MediaType* type) override {
    if (reader == nullptr || type == nullptr) return false;
    const auto major = type->guids.find(MediaAttribute::MajorType);
    const auto subtype = type->guids.find(MediaAttribute::Subtype);
    if (major == type->guids.end() || major->second != MediaGuid::AudioMajorType || subtype == type->guids.end() ||
        subtype->second != MediaGuid::PcmSubtype) {
      return false;
    }
    if (reader->configured) return true;
    return Configure(*reader);
  }

  bool GetCurrentMediaType(MediaSourceReader* reader, MediaType** type) override {
    if (reader == nullptr || !reader->configured) return false;
    auto current = std::make_unique<MediaType>();
    current->guids[MediaAttribute::MajorType] = MediaGuid::AudioMajorType;
    current->guids[MediaAttribute::Subtype] = MediaGuid::PcmSubtype;
    current->values[MediaAttribute::BitsPerSample] = kDeliveredBitsPerSample;
    current->values[MediaAttribute::SamplesPerSecond] = reader->sampleRate;
    current->values[MediaAttribute::NumChannels] = reader->channelCount;
    current->values[MediaAttribute::AllSamplesIndependent] = 1;
    *type = current.release();
    return true;
  }

  bool GetUInt32(MediaType* type, MediaAttribute key, std::uint32_t* value) override {
    if (type == nullptr) return false;
    const auto it = type->values.find(key);
    if (it == type->values.end()) return false;
    *value = it->second;
    return true;
  }

  bool GetDuration(MediaSourceReader* reader, PropertyValue* value) override {
    if (reader == nullptr || !reader->format) return false;
    const std::int64_t duration = reader->format->duration;
    if (duration == AV_NOPTS_VALUE || duration < 0) return false;
    const auto units = static_cast<std::uint64_t>(duration);
    value->type = PropertyValue::Type::UInt64;
    value->uint64Value = units > std::numeric_limits<std::uint64_t>::max() / kDurationUnitsPerTimeBaseUnit
                             ? std::numeric_limits<std::uint64_t>::max()
                             : units * kDurationUnitsPerTimeBaseUnit;
    return true;
  }

  void ClearProperty(PropertyValue* value) override { *value = PropertyValue{}; }

  bool ReadSample(MediaSourceReader* reader, std::uint32_t* streamFlags, MediaSample** sample) override {
    if (reader == nullptr || !reader->configured) return false;
    MediaSourceReader& r = *reader;
    *streamFlags = 0;
    *sample = nullptr;
    r.data = nullptr;
    r.length = 0;
    if (r.failedAhead) {
      r.failedAhead = false;
      r.ended = true;
      return false;
    }
    if (r.ended) {
      *streamFlags = kStreamFlagEndOfStream;
      return true;
    }
    if (r.framePending) {
      r.framePending = false;
    } else {
      switch (DecodeNextFrame(r)) {
        case DecodeResult::Frame:
          break;
        case DecodeResult::End:
          r.ended = true;
          *streamFlags = kStreamFlagEndOfStream;
          return true;
        case DecodeResult::Failed:
          r.ended = true;
          return false;
      }
    }
    // We never resample or remix, so a stream whose channel count or rate changes part-way
    // cannot continue in the format already reported: the read fails there, and what came
    // before stays valid.
    if (static_cast<std::uint32_t>(r.frame->ch_layout.nb_channels) != r.channelCount ||
        static_cast<std::uint32_t>(r.frame->sample_rate) != r.sampleRate || !PrepareBlock(r)) {
      r.ended = true;
      return false;
    }
    *sample = &r.sample;
    return true;
  }

  bool ConvertToContiguousBuffer(MediaSample* sample, MediaBuffer** buffer) override {
    if (sample == nullptr || sample->reader == nullptr) return false;
    *buffer = &sample->reader->buffer;
    return true;
  }

  bool Lock(MediaBuffer* buffer, const std::uint8_t** data, std::uint32_t* currentLength) override {
    if (buffer == nullptr || buffer->reader == nullptr) return false;
    *data = buffer->reader->data;
    *currentLength = buffer->reader->length;
    return true;
  }

  bool Unlock(MediaBuffer* buffer) override { return buffer != nullptr; }

  void Release(MediaSourceReader* reader) override { delete reader; }
  void Release(MediaType* type) override { delete type; }
  // A sample and its buffer live inside their reader.
  void Release(MediaSample*) override {}
  void Release(MediaBuffer*) override {}

 private:
  // Chooses the audio stream with the lowest index, opens its decoder and decodes ahead to the
  // first frame, whose channel count and rate are the truth (a container's header may say
  // otherwise, as HE-AAC's does).
  static bool Configure(MediaSourceReader& r) {
    AVFormatContext* format = r.format.get();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        r.streamIndex = static_cast<int>(i);
        break;
      }
    }
    if (r.streamIndex < 0) return false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (static_cast<int>(i) != r.streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    }
    AVStream* stream = format->streams[r.streamIndex];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return false;
    r.decoder.reset(avcodec_alloc_context3(codec));
    if (!r.decoder || avcodec_parameters_to_context(r.decoder.get(), stream->codecpar) < 0) return false;
    r.decoder->pkt_timebase = stream->time_base;
    r.decoder->thread_count = 1;  // decoding stays on the caller's thread
    if (avcodec_open2(r.decoder.get(), codec, nullptr) < 0) return false;
    r.packet.reset(av_packet_alloc());
    r.frame.reset(av_frame_alloc());
    if (!r.packet || !r.frame) return false;

    // Without a first frame (no audio at all, or a read error that the first read will report)
    // the stream's parameters are the best description there is.
    const DecodeResult first = DecodeNextFrame(r);
    r.framePending = first == DecodeResult::Frame;
    r.failedAhead = first == DecodeResult::Failed;
    r.ended = first == DecodeResult::End;
    if (r.framePending) {
      r.channelCount = static_cast<std::uint32_t>(r.frame->ch_layout.nb_channels);
      r.sampleRate = static_cast<std::uint32_t>(r.frame->sample_rate);
    } else {
      r.channelCount = static_cast<std::uint32_t>(stream->codecpar->ch_layout.nb_channels);
      r.sampleRate = static_cast<std::uint32_t>(stream->codecpar->sample_rate);
    }
    r.configured = true;
    return true;
  }
};

}  // namespace

MediaPlatform& FfmpegMediaPlatform() {
  static FfmpegPlatform platform;
  return platform;
}
