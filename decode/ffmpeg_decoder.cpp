#include "decode/ffmpeg_decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "common/console.h"
#include "common/interrupt.h"
#include "decode/decode_pipeline.h"
#include "decode/ffmpeg_handles.h"
#include "decode/packet_groups.h"
#include "decode/s16_converter.h"
#include "decode/stated_length.h"

namespace {

// Large reads keep the number of system calls per second of audio low on fast decoders.
constexpr int kIoBufferSize = 256 * 1024;

// Packet size of the WAV and W64 demuxers: 64 KiB, a third of a second of 16-bit stereo at
// 44.1 kHz, still well inside the caches and below the size at which the C library starts to
// map each allocation afresh.
constexpr int kPcmPacketBytes = 64 * 1024;
// See OpenContainer.
constexpr unsigned kMaxSeekIndexBytes = 16 * 1024;

// How long a read from a pipe or a device waits for data before it looks again for a stop request.
constexpr int kStopCheckMs = 100;

// A demuxer that keeps returning packets that decode to nothing while the file position stays
// put would otherwise spin for ever; this many such packets in a row end the read as a failure.
// Parsers split one read into at most a few hundred packets, far below this.
constexpr int kMaxStalledPackets = 100000;

// Decoders may return errors once the input has ended; after this many in a row while draining
// the stream is over.
constexpr int kMaxDrainErrors = 64;

// Open decodes this much ahead before it settles the stream's format: the format that most of
// that audio has. One odd frame at the start (a damaged header, or a first frame that FFmpeg
// labels with the rate of the frames after it) then cannot decide the format of the whole run.
// Half a second is about 20 frames of MP3, AAC or AC-3; the frame count bounds decoders with tiny
// frames. The frames held are at most that much decoded audio (about 0.6 MB of 5.1 in float).
constexpr double kLookAheadSeconds = 0.5;
constexpr std::size_t kMaxLookAheadFrames = 32;

// With threads, the stream is cut into groups of packets that hold about this much 16-bit audio
// (three seconds of stereo at 44.1 kHz, one of 5.1 at 48 kHz); with a worker for each CPU but two
// and two more groups ahead of the caller that is a few megabytes of decoded audio on 8 CPUs.
// Smaller groups cost more in prerolls and hand-overs: at 256 KiB, a Vorbis file split a tenth
// slower.
constexpr std::uint64_t kGroupBytes = 512 * 1024;
// The largest number of worker threads, whatever the CPUs: each adds its groups to the memory
// held, and past this the reading and writing on one thread each set the pace anyway.
constexpr unsigned kMaxWorkers = 32;

constexpr std::uint32_t kDeliveredBitsPerSample = 16;
constexpr std::uint32_t kBytesPerDeliveredSample = 2;

// The one sentence of ours for a list whose entries are other files.
constexpr const char* kPlaylistReason = "a playlist refers to other files, which are not opened";

// A demuxer that must go back in its input (an MP4 file whose index follows its audio) on an
// input that cannot go back.
constexpr const char* kNeedsSeekReason = "this format needs a seekable input; it cannot be read from a pipe";

constexpr const char* kTerminalReason = "standard input is a terminal; redirect a file or a pipe into it";

// Demuxers whose input is a list of other files. When such a list fails to open, it is because
// its entries were refused (see OpenContainer), whatever error FFmpeg makes of that.
bool IsListDemuxer(const AVInputFormat* format) {
  if (format == nullptr) return false;
  for (const char* name : {"concat", "hls", "dash"}) {
    if (std::strcmp(format->name, name) == 0) return true;
  }
  return false;
}

std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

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

enum class DecodeResult { Frame, End, Failed };

}  // namespace

// Members are declared in the order they are acquired, so they are freed in reverse; the
// pipeline, which uses the rest from its threads, is stopped first.
struct FfmpegInput final : DecodeSource {
  ~FfmpegInput() {
    stopReading.store(true);
    pipeline.reset();
    av_channel_layout_uninit(&layout);
  }

  // The pipeline's reading thread: the next packet of the stream.
  Status ReadPacket(AVPacket* packet, std::string* reason) override;

  FileDescriptor file;
  bool waitsForData = false;  // a pipe or a device, whose reads may wait for as long as the writer
  std::int64_t startOffset = 0;  // where a regular file given as standard input was positioned
  bool seekRefused = false;      // the input could not seek where a demuxer asked it to
  std::unique_ptr<AVIOContext, IoContextDeleter> io;
  std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
  const AVCodec* codec = nullptr;
  CodecParametersPtr parameters;  // as the decoder was opened with them, for the pipeline's decoders
  CodecContextPtr decoder;        // until the pipeline takes it
  PacketPtr packet;
  FramePtr frame;              // the frame of the block handed out last, reused for decoding
  std::deque<FramePtr> ahead;  // frames decoded and not yet handed out, oldest first
  S16Converter converter;
  // The block handed out last when a worker converted it, and whether it is to be handed out again.
  // (The pipeline's memory, valid until the pipeline is asked for the next item.)
  const std::uint8_t* block = nullptr;
  std::uint32_t blockLength = 0;
  bool blockPutBack = false;

  // Set by Open when decoding will go on in the pipeline: the packets Open decodes ahead are
  // shown to the planner, and the last of them kept for the first prerolls.
  std::unique_ptr<GroupPlanner> planner;
  std::deque<SharedPacket> recent;
  GroupedCodec grouping = GroupedCodec::None;
  bool observing = false;
  std::uint64_t packetsSeen = 0;
  bool skipPending = false;  // a packet asked for samples to be skipped and no frame came out since
  std::atomic<bool> stopReading{false};  // a read waiting on a pipe gives up (see ReadFromFile)

  int streamIndex = -1;

  // The stream's format: what every block holds.
  AVChannelLayout layout{};
  StreamFormat streamFormat;
  double durationSeconds = 0.0;

  // The audio's length as the container states it exactly, or 0 (see StatedSeconds).
  std::uint64_t wavDataBytes = 0;   // the data chunk's size in a WAV header
  std::vector<double> headerSeconds;  // each stream's duration as the demuxer's header gave it
  double statedSeconds = 0.0;
  bool checkedEarlyEnd = false;

  // Reading and decoding.
  bool draining = false;  // the input has ended and the decoder has been flushed
  int stalledPackets = 0;
  std::int64_t lastPosition = -1;
  std::uint64_t damagedPackets = 0;
  int lastDamage = 0;  // the decoder's error for the last damaged packet
  bool warnedDamaged = false;

  // How decoding ended (End or Failed, with the reason), once it has; the frames decoded before
  // that are still handed out first.
  DecodeResult ending = DecodeResult::Frame;
  std::string endingReason;
  bool endReported = false;

  std::uint64_t deliveredFrames = 0;  // sample frames handed out, at the stream's rate
  bool warnedFormatChange = false;

  std::unique_ptr<DecodePipeline> pipeline;  // decoding on threads, once Open has started it
};

namespace {

// A pipe whose writer stops sending would hold a read for ever, and with it the run, past a stop
// request. So such an input is waited for in poll() with a timeout, and the request is looked for
// before every wait: it is seen within kStopCheckMs, whichever thread the signal reached and
// whether it came before or during the wait. The same goes for the pipeline's reading thread when
// the input is closed. A regular file never waits for long.
int ReadFromFile(void* opaque, std::uint8_t* buf, int size) {
  const auto* in = static_cast<FfmpegInput*>(opaque);
  const int fd = in->file.get();
  for (;;) {
    if (in->waitsForData) {
      if (InterruptSignal() != 0 || in->stopReading.load()) return AVERROR_EXIT;
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, kStopCheckMs) <= 0) continue;  // nothing yet, or the signal cut the wait
    }
    const ssize_t n = read(fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// Positions count from in->startOffset. FFmpeg seeks only with SEEK_SET; on a pipe that fails
// with ESPIPE, which is noted: the demuxer wanted data that has gone by.
std::int64_t SeekInFile(void* opaque, std::int64_t offset, int whence) {
  auto* in = static_cast<FfmpegInput*>(opaque);
  const int fd = in->file.get();
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return AVERROR(ENOSYS);
    return std::max<std::int64_t>(st.st_size - in->startOffset, 0);
  }
  whence &= ~AVSEEK_FORCE;
  if (whence == SEEK_SET) offset += in->startOffset;
  const off_t position = lseek(fd, static_cast<off_t>(offset), whence);
  if (position < 0) {
    const int error = errno;
    if (error == ESPIPE) in->seekRefused = true;
    return AVERROR(error);
  }
  return position - in->startOffset;
}

// No demuxer may open anything beyond the file the caller named. (Some demuxers hand this on to
// nested contexts of their own, so it must not rely on anything of ours.)
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// A decoder's error other than running out of memory means the packet was damaged or uses
// something the decoder does not support; players skip such a packet and go on, and so do we.
bool IsSkippableDecodeError(int error) { return error != AVERROR(ENOMEM); }

void NoteDamage(FfmpegInput& in, int error) {
  ++in.damagedPackets;
  in.lastDamage = error;
}

// Open holds the warning back while it decodes ahead: should nothing decode, its failure is the
// whole story.
void WarnDamageIfDue(FfmpegInput& in) {
  if (in.damagedPackets == 0 || in.warnedDamaged) return;
  in.warnedDamaged = true;
  WriteErrorLine("Warning: Skipped damaged audio data.");
}

DecodeResult Fail(FfmpegInput& in, std::string reason) {
  in.endingReason = std::move(reason);
  return DecodeResult::Failed;
}

enum class ReadResult { Packet, End, Failed };

// Reads the next packet of the chosen stream; packets of other streams are dropped. After Failed,
// `reason` says why.
ReadResult ReadNextPacket(FfmpegInput& in, AVPacket* packet, std::string* reason) {
  AVFormatContext* format = in.format.get();
  for (;;) {
    in.seekRefused = false;
    const int rc = av_read_frame(format, packet);
    if (rc < 0) {
      // The demuxer could not go back for this packet. A pipe is usually at its end by then, so
      // this must be asked before the end of the input is taken as the end of the stream.
      if (in.seekRefused) {
        *reason = kNeedsSeekReason;
        return ReadResult::Failed;
      }
      // Some demuxers report a truncated last packet as invalid data at the end of the file;
      // that is the end of the input too. A failed read(2) also marks the I/O context as at its
      // end, but leaves its error behind: that one is a read failure.
      // (A demuxer that reads no file of its own has no I/O context.)
      AVIOContext* io = format->pb;
      const bool ioFailed = io != nullptr && io->error < 0 && io->error != AVERROR_EOF;
      if (ioFailed) {
        *reason = ErrorText(io->error);
        return ReadResult::Failed;
      }
      if (rc != AVERROR_EOF && (io == nullptr || !avio_feof(io))) {
        *reason = ErrorText(rc);
        return ReadResult::Failed;
      }
      return ReadResult::End;
    }
    const std::int64_t position = format->pb != nullptr ? avio_tell(format->pb) : -1;
    if (position != in.lastPosition) {
      in.lastPosition = position;
      in.stalledPackets = 0;
    } else if (++in.stalledPackets > kMaxStalledPackets) {
      av_packet_unref(packet);
      *reason = "the input stopped advancing after " + std::to_string(kMaxStalledPackets) + " packets that held no audio";
      return ReadResult::Failed;
    }
    if (packet->stream_index == in.streamIndex) return ReadResult::Packet;
    av_packet_unref(packet);
  }
}

// Shows a packet that Open decodes ahead to the planner, and keeps it for a preroll. Should that
// fail, the stream is not cut.
void ObservePacket(FfmpegInput& in, const AVPacket& packet) {
  ++in.packetsSeen;
  const PacketView view = ViewOfPacket(packet);
  if (view.skipSamples > 0) in.skipPending = true;
  if (!in.planner) return;
  in.planner->Plan(view);
  if (GroupPlanner::LongestPreroll(in.grouping) == 0) return;
  PacketPtr copy(av_packet_alloc());
  if (!copy || av_packet_ref(copy.get(), &packet) < 0) {
    in.planner = std::make_unique<GroupPlanner>(GroupedCodec::None);
    in.grouping = GroupedCodec::None;
    in.recent.clear();
    return;
  }
  in.recent.push_back(ShareFreshPacket(std::move(copy)));
  if (in.recent.size() > GroupPlanner::LongestPreroll(in.grouping)) in.recent.pop_front();
}

// Decodes until the next non-empty frame of the chosen stream (left in `frame`), the end of the
// stream, or a failure (its reason in in.endingReason).
DecodeResult DecodeNextFrame(FfmpegInput& in, AVFrame* frame) {
  AVCodecContext* decoder = in.decoder.get();
  AVPacket* packet = in.packet.get();
  int drainErrors = 0;
  for (;;) {
    int rc = avcodec_receive_frame(decoder, frame);
    if (rc == 0) {
      if (frame->nb_samples > 0 && frame->ch_layout.nb_channels > 0) {
        in.stalledPackets = 0;
        in.skipPending = false;
        return DecodeResult::Frame;
      }
      av_frame_unref(frame);
      continue;
    }
    if (rc == AVERROR_EOF) return DecodeResult::End;
    if (rc != AVERROR(EAGAIN)) {
      if (!IsSkippableDecodeError(rc)) return Fail(in, ErrorText(rc));
      NoteDamage(in, rc);
      if (in.draining && ++drainErrors >= kMaxDrainErrors) return DecodeResult::End;
      continue;
    }
    if (in.draining) return DecodeResult::End;  // a flushed decoder has nothing more to give

    const ReadResult read = ReadNextPacket(in, packet, &in.endingReason);
    if (read == ReadResult::Failed) return DecodeResult::Failed;
    if (read == ReadResult::End) {
      in.draining = true;
      avcodec_send_packet(decoder, nullptr);
      continue;
    }
    if (in.observing) ObservePacket(in, *packet);
    rc = avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
      if (!IsSkippableDecodeError(rc)) return Fail(in, ErrorText(rc));
      NoteDamage(in, rc);
    }
  }
}

// Takes the next item to hand out: a 16-bit block put back, the oldest frame decoded ahead, or
// the next one the pipeline or the decoder gives (in.block when a worker converted it, else
// in.frame).
DecodeResult TakeFrame(FfmpegInput& in) {
  if (in.blockPutBack) {
    in.blockPutBack = false;
    return DecodeResult::Frame;
  }
  in.block = nullptr;
  if (!in.ahead.empty()) {
    in.frame = std::move(in.ahead.front());
    in.ahead.pop_front();
    return DecodeResult::Frame;
  }
  if (in.ending != DecodeResult::Frame) return in.ending;
  if (in.pipeline) {
    DecodePipeline::Item item;
    DecodePipeline::Result result = in.pipeline->Next(&item);
    if (result.damagedBefore) ++in.damagedPackets;
    if (result.status == DecodePipeline::Status::Item) {
      if (item.block) {
        in.block = item.block;
        in.blockLength = item.length;
      } else {
        in.frame = std::move(item.frame);
      }
      return DecodeResult::Frame;
    }
    in.ending = result.status == DecodePipeline::Status::End ? DecodeResult::End : DecodeResult::Failed;
    in.endingReason = std::move(result.reason);
    return in.ending;
  }
  if (!in.frame) in.frame.reset(av_frame_alloc());
  if (!in.frame) {
    in.ending = Fail(in, ErrorText(AVERROR(ENOMEM)));
    return in.ending;
  }
  const DecodeResult result = DecodeNextFrame(in, in.frame.get());
  if (result != DecodeResult::Frame) in.ending = result;
  return result;
}

// Gives the item taken last back, to be taken again first.
void PutBack(FfmpegInput& in) {
  if (in.block) {
    in.blockPutBack = true;
  } else {
    in.ahead.push_front(std::move(in.frame));
  }
}

std::string DescribeLayout(const AVChannelLayout& layout) {
  char text[128] = {};
  if (av_channel_layout_describe(&layout, text, sizeof text) < 0) {
    return std::to_string(layout.nb_channels) + " channels";
  }
  return text;
}

std::string DescribeFormat(int sampleRate, const AVChannelLayout& layout) {
  return std::to_string(sampleRate) + " Hz " + DescribeLayout(layout);
}

// "H:MM:SS.mmm"
std::string ClockTime(std::uint64_t frames, std::uint32_t rate) {
  const std::uint64_t ms = rate > 0 ? frames * 1000 / rate : 0;
  char text[48];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u.%03u", ms / 3600000, static_cast<unsigned>(ms / 60000 % 60),
                static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000));
  return text;
}

void WarnFormatChange(FfmpegInput& in, const AVFrame& frame) {
  if (in.warnedFormatChange) return;
  in.warnedFormatChange = true;
  const std::string run = DescribeFormat(static_cast<int>(in.streamFormat.sampleRate), in.layout);
  WriteErrorLine("Warning: Audio format changes at " + ClockTime(in.deliveredFrames, in.streamFormat.sampleRate) +
                 " from " + run + " to " + DescribeFormat(frame.sample_rate, frame.ch_layout) +
                 "; parts in another format are converted to " + run + ".");
}

void WarnClippingOnce(FfmpegInput& in) {
  if (in.endReported) return;
  in.endReported = true;
  const std::uint64_t clipped = in.converter.clippedSamples() + (in.pipeline ? in.pipeline->ClippedSamples() : 0);
  if (clipped > 0) WriteErrorLine("Warning: " + std::to_string(clipped) + " samples were clipped to the 16-bit range.");
}

// Once, when the stream has ended: the warning that less audio came than the container stated.
void WarnEarlyEndOnce(FfmpegInput& in) {
  if (in.checkedEarlyEnd) return;
  in.checkedEarlyEnd = true;
  if (in.statedSeconds <= 0.0 || in.streamFormat.sampleRate == 0) return;
  const double decoded = static_cast<double>(in.deliveredFrames) / in.streamFormat.sampleRate;
  if (EndsEarly(decoded, in.statedSeconds)) WriteErrorLine(EarlyEndWarning(decoded, in.statedSeconds));
}

// The format that most of the audio decoded ahead has, by duration; among equals the earliest.
// Without frames, the stream's parameters are the best description there is.
int ChooseStreamFormat(FfmpegInput& in) {
  struct Group {
    const AVFrame* first;  // the first frame of this format
    double seconds;
  };
  std::vector<Group> groups;
  for (const FramePtr& frame : in.ahead) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.first->sample_rate == frame->sample_rate && SameChannelLayout(g.first->ch_layout, frame->ch_layout);
    });
    if (group == groups.end()) group = groups.insert(groups.end(), Group{frame.get(), 0.0});
    if (frame->sample_rate > 0) group->seconds += static_cast<double>(frame->nb_samples) / frame->sample_rate;
  }
  const AVCodecParameters* parameters = in.format->streams[in.streamIndex]->codecpar;
  const AVChannelLayout* layout = &parameters->ch_layout;
  int rate = parameters->sample_rate;
  const auto longest = std::max_element(groups.begin(), groups.end(),
                                        [](const Group& a, const Group& b) { return a.seconds < b.seconds; });
  if (longest != groups.end()) {
    layout = &longest->first->ch_layout;
    rate = longest->first->sample_rate;
  }
  av_channel_layout_uninit(&in.layout);
  if (const int rc = av_channel_layout_copy(&in.layout, layout); rc < 0) return rc;
  in.streamFormat.channelCount = static_cast<std::uint32_t>(layout->nb_channels > 0 ? layout->nb_channels : 0);
  in.streamFormat.sampleRate = static_cast<std::uint32_t>(rate > 0 ? rate : 0);
  in.streamFormat.bitsPerSample = kDeliveredBitsPerSample;
  return in.converter.SetTarget(in.layout, rate);
}

// The stream's own duration in seconds, 0 when it has none.
double OwnDuration(const AVStream& stream) {
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && stream.time_base.num > 0 &&
      stream.time_base.den > 0) {
    return static_cast<double>(stream.duration) * stream.time_base.num / stream.time_base.den;
  }
  return 0.0;
}

// The audio stream's own duration when the container gives one, else the container's.
double StreamDuration(const AVFormatContext& format, const AVStream& stream) {
  if (const double own = OwnDuration(stream); own > 0.0) return own;
  if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
    return static_cast<double>(format.duration) / AV_TIME_BASE;
  }
  return 0.0;
}

// The audio's length as the container states it exactly, in seconds, or 0 (StatesLengthExactly
// lists the containers). Taken as the demuxer's header gave it: avformat_find_stream_info later
// fills in lengths estimated from the bitrate. The WAV demuxer gives none for a data chunk that
// runs past the end of the file, which is just the file cut short, so for PCM in WAV the size
// stated in the header counts.
double StatedSeconds(const FfmpegInput& in, const AVStream& stream) {
  if (!StatesLengthExactly(in.format->iformat->name)) return 0.0;
  const AVCodecParameters& parameters = *stream.codecpar;
  if (in.wavDataBytes > 0 && av_get_exact_bits_per_sample(parameters.codec_id) > 0 && parameters.block_align > 0 &&
      parameters.sample_rate > 0) {
    return static_cast<double>(in.wavDataBytes / static_cast<unsigned>(parameters.block_align)) /
           parameters.sample_rate;
  }
  const auto index = static_cast<std::size_t>(stream.index);
  return index < in.headerSeconds.size() ? in.headerSeconds[index] : 0.0;
}

using OpenResult = AudioDecoder::OpenResult;
using OpenStatus = AudioDecoder::OpenStatus;

OpenResult CannotRead(std::string reason) { return {OpenStatus::CannotRead, std::move(reason)}; }
OpenResult NoUsableAudio(std::string reason) { return {OpenStatus::NoUsableAudio, std::move(reason)}; }

// Opens the named file, or takes standard input. Standard input is taken as a duplicate, so that
// releasing the input leaves descriptor 0 to the process; a regular file redirected in is read
// from where its offset stands, as any filter would.
OpenResult OpenFile(FfmpegInput& in, const std::string& path) {
  if (path != kStandardInputName) {
    in.file.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (in.file.get() < 0) return CannotRead(ErrorText(AVERROR(errno)));
    return {};
  }
  in.file.Reset(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  if (in.file.get() < 0) return CannotRead(ErrorText(AVERROR(errno)));
  // Media does not come from a keyboard; waiting for it would look like a hang.
  if (isatty(in.file.get()) != 0) return CannotRead(kTerminalReason);
  const off_t start = lseek(in.file.get(), 0, SEEK_CUR);
  in.startOffset = start > 0 ? start : 0;
  return {};
}

// Opens the file and its container: the steps whose failure means the file is no media we can read.
OpenResult OpenContainer(FfmpegInput& in, const std::string& path) {
  if (OpenResult opened = OpenFile(in, path); opened.status != OpenStatus::Opened) return opened;
  // The name hints at raw formats by its extension; standard input has none.
  const char* name = path == kStandardInputName ? "" : path.c_str();

  auto* ioBuffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (ioBuffer == nullptr) return CannotRead(ErrorText(AVERROR(ENOMEM)));
  AVIOContext* io = avio_alloc_context(ioBuffer, kIoBufferSize, 0, &in, ReadFromFile, nullptr, SeekInFile);
  if (io == nullptr) {
    av_free(ioBuffer);
    return CannotRead(ErrorText(AVERROR(ENOMEM)));
  }
  in.io.reset(io);
  // A pipe or a device is read straight through: demuxers then skip their optional seeks
  // (to a trailing tag, say) instead of failing on them.
  struct stat st {};
  if (fstat(in.file.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    io->seekable = 0;
    in.waitsForData = true;
  }

  // Probing by content, with the name as a hint for raw formats, exactly as avformat_open_input
  // would do it; done here so that the demuxer is known even when opening it fails.
  const AVInputFormat* demuxer = nullptr;
  int rc = av_probe_input_buffer2(io, &demuxer, name, nullptr, 0, 0);
  if (rc < 0) return CannotRead(ErrorText(rc));
  // Probing leaves everything it read in the context's buffer, from the first byte on.
  if (std::strcmp(demuxer->name, "wav") == 0) {
    in.wavDataBytes = WavDataChunkBytes(
        std::string_view(reinterpret_cast<const char*>(io->buffer), static_cast<std::size_t>(io->buf_end - io->buffer)));
  }

  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) return CannotRead(ErrorText(AVERROR(ENOMEM)));
  format->pb = io;
  format->io_open = RefuseOpen;
  // The stream is read once from start to end, never sought in: the index of seek points that
  // some demuxers build while reading (up to 1 MiB a stream) would only be memory that grows with
  // the input's length.
  format->max_index_size = kMaxSeekIndexBytes;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  rc = avformat_open_input(&format, name, demuxer, &options);
  av_dict_free(&options);
  if (rc < 0) {  // avformat_open_input has freed the context
    if (IsListDemuxer(demuxer)) return CannotRead(kPlaylistReason);
    return CannotRead(in.seekRefused ? kNeedsSeekReason : ErrorText(rc));
  }
  in.format.reset(format);
  for (unsigned i = 0; i < format->nb_streams; ++i) in.headerSeconds.push_back(OwnDuration(*format->streams[i]));
  rc = avformat_find_stream_info(format, nullptr);
  if (rc < 0) return CannotRead(in.seekRefused ? kNeedsSeekReason : ErrorText(rc));
  // WAV and W64 cut their data into 4096-byte packets unless told otherwise, and every packet
  // costs an allocation, two copies and a trip through the decoder; larger packets carry the same
  // bytes in whole blocks. Set only now, so that probing the stream (DTS or AC-3 carried in a
  // WAV file) sees what it always sees.
  if (std::strcmp(format->iformat->name, "wav") == 0 || std::strcmp(format->iformat->name, "w64") == 0) {
    av_opt_set_int(format->priv_data, "max_size", kPcmPacketBytes, 0);
  }
  return {};
}

// Picks the audio stream with the lowest index and opens its decoder.
OpenResult OpenAudioDecoder(FfmpegInput& in) {
  AVFormatContext* format = in.format.get();
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      in.streamIndex = static_cast<int>(i);
      break;
    }
  }
  if (in.streamIndex < 0) return NoUsableAudio("no audio stream");
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != in.streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
  }
  AVStream* stream = format->streams[in.streamIndex];
  const AVCodecParameters* parameters = stream->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) {
    if (parameters->codec_id != AV_CODEC_ID_NONE) {
      return NoUsableAudio(std::string("no decoder for codec ") + avcodec_get_name(parameters->codec_id));
    }
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%04X", parameters->codec_tag);
    return NoUsableAudio(std::string("no decoder for codec tag ") + tag);
  }
  in.decoder.reset(avcodec_alloc_context3(codec));
  if (!in.decoder) return NoUsableAudio(ErrorText(AVERROR(ENOMEM)));
  int rc = avcodec_parameters_to_context(in.decoder.get(), parameters);
  if (rc < 0) return NoUsableAudio(ErrorText(rc));
  in.decoder->pkt_timebase = stream->time_base;
  in.decoder->thread_count = 1;  // each decoder decodes on the one thread that holds it
  rc = avcodec_open2(in.decoder.get(), codec, nullptr);
  if (rc < 0) return NoUsableAudio(ErrorText(rc));
  // The pipeline opens its decoders as this one was opened; the stream's own parameters may change
  // while the demuxer reads on (a chained Ogg file brings new ones).
  in.codec = codec;
  in.parameters.reset(avcodec_parameters_alloc());
  if (!in.parameters) return NoUsableAudio(ErrorText(AVERROR(ENOMEM)));
  if ((rc = avcodec_parameters_copy(in.parameters.get(), parameters)) < 0) return NoUsableAudio(ErrorText(rc));
  in.packet.reset(av_packet_alloc());
  if (!in.packet) return NoUsableAudio(ErrorText(AVERROR(ENOMEM)));
  in.durationSeconds = StreamDuration(*format, *stream);
  in.statedSeconds = StatedSeconds(in, *stream);
  return {};
}

// Decodes up to half a second ahead and settles the stream's format from it. An end or failure
// met on the way is kept for the read that reaches it, after the frames before it.
OpenResult DecodeAhead(FfmpegInput& in) {
  double seconds = 0.0;
  while (seconds < kLookAheadSeconds && in.ahead.size() < kMaxLookAheadFrames) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return NoUsableAudio(ErrorText(AVERROR(ENOMEM)));
    const DecodeResult result = DecodeNextFrame(in, frame.get());
    if (result != DecodeResult::Frame) {
      in.ending = result;
      break;
    }
    if (frame->sample_rate > 0) seconds += static_cast<double>(frame->nb_samples) / frame->sample_rate;
    in.ahead.push_back(std::move(frame));
  }
  // Packets came, and not one of them decoded: the stream holds no audio that can be used. A
  // stream without packets is merely empty.
  if (in.ahead.empty() && in.ending == DecodeResult::End && in.damagedPackets > 0) {
    return NoUsableAudio("no audio could be decoded: " + ErrorText(in.lastDamage));
  }
  if (const int rc = ChooseStreamFormat(in); rc < 0) return NoUsableAudio(ErrorText(rc));
  return {};
}

// STREAMINFO's sample rate from a FLAC stream's extradata: the 34-byte block itself, or "fLaC"
// and a block header before it (as the decoder takes it); 0 when there is none.
std::uint32_t FlacStreamInfoSampleRate(const AVCodecParameters& parameters) {
  const std::uint8_t* info = parameters.extradata;
  if (info == nullptr || parameters.extradata_size < 34) return 0;
  if (parameters.extradata_size > 34) {
    if (parameters.extradata_size < 42 || std::memcmp(info, "fLaC", 4) != 0) return 0;
    info += 8;
  }
  // 16 + 16 bits of block sizes, 24 + 24 of frame sizes, then 20 bits of sample rate.
  return static_cast<std::uint32_t>(info[10]) << 12 | static_cast<std::uint32_t>(info[11]) << 4 | info[12] >> 4;
}

// Which rules of decode/packet_groups.h cut the stream, by the decoder FFmpeg picked for it.
GroupedCodec GroupingFor(const FfmpegInput& in) {
  const char* name = in.codec->name;
  if (std::strcmp(name, "mp3float") == 0) return GroupedCodec::Mp3;
  if (std::strcmp(name, "vorbis") == 0) return GroupedCodec::Vorbis;
  if (std::strcmp(name, "flac") == 0 && FlacStreamInfoSampleRate(*in.parameters) > 0) return GroupedCodec::Flac;
  return GroupedCodec::None;
}

// How many decoders work at once: 0 when everything stays on the caller's thread. The reading
// thread and the caller's thread keep a CPU each: every block passes through both, one after the
// other, so a worker that takes their CPU slows all the others (on 8 CPUs, 6 workers split a
// 5.1 FLAC file a fifth faster than 8).
unsigned DecoderCount(const FfmpegDecoder::Options& options) {
  if (options.callerThreadOnly) return 0;
  if (options.decoders > 0) return std::min(options.decoders, kMaxWorkers);
  const unsigned cpus = UsableCpuCount();
  if (cpus < 2) return 0;
  return std::min(cpus > 3 ? cpus - 2 : 1u, kMaxWorkers);
}

// Hands the decoding after the look-ahead to the pipeline. Without threads (none could be
// started) decoding simply goes on on the caller's thread.
void StartPipeline(FfmpegInput& in, const FfmpegDecoder::Options& options, unsigned decoders) {
  unsigned packetsPerGroup = options.groupPackets;
  if (packetsPerGroup == 0) {
    std::uint64_t samples = 0;
    for (const FramePtr& frame : in.ahead) samples += static_cast<std::uint64_t>(frame->nb_samples);
    const std::uint64_t bytes = samples * in.streamFormat.channelCount * kBytesPerDeliveredSample;
    const std::uint64_t perPacket = std::max<std::uint64_t>(bytes / std::max<std::uint64_t>(in.packetsSeen, 1), 1);
    packetsPerGroup = static_cast<unsigned>(std::clamp<std::uint64_t>(kGroupBytes / perPacket, 1, 1u << 16));
  }
  in.planner->AllowGroups(packetsPerGroup, in.skipPending);
  PipelineSettings settings;
  settings.grouping = in.grouping;
  settings.workers = in.grouping != GroupedCodec::None ? decoders : 1;
  settings.groupsAhead = settings.workers + 2;
  settings.independentGroups = options.independentGroups;
  settings.codec = in.codec;
  settings.parameters = in.parameters.get();
  settings.packetTimeBase = in.format->streams[in.streamIndex]->time_base;
  settings.layout = &in.layout;
  settings.sampleRate = static_cast<int>(in.streamFormat.sampleRate);
  in.pipeline = DecodePipeline::Start(in, settings, in.decoder, std::move(*in.planner), std::move(in.recent));
  in.planner.reset();
}

}  // namespace

DecodeSource::Status FfmpegInput::ReadPacket(AVPacket* packet, std::string* reason) {
  switch (ReadNextPacket(*this, packet, reason)) {
    case ReadResult::Packet:
      return Status::Packet;
    case ReadResult::End:
      return Status::End;
    case ReadResult::Failed:
      break;
  }
  return Status::Failed;
}

FfmpegDecoder::FfmpegDecoder() = default;
FfmpegDecoder::FfmpegDecoder(const Options& options) : options_(options) {}
FfmpegDecoder::~FfmpegDecoder() = default;

AudioDecoder::OpenResult FfmpegDecoder::Open(const std::string& path) {
  // Only the tool's own messages may reach standard error.
  av_log_set_level(AV_LOG_QUIET);
  Close();
  auto in = std::make_unique<FfmpegInput>();
  OpenResult result = OpenContainer(*in, path);
  if (result.status == OpenStatus::Opened) result = OpenAudioDecoder(*in);
  const unsigned decoders = DecoderCount(options_);
  if (result.status == OpenStatus::Opened && decoders > 0) {
    in->grouping = GroupingFor(*in);
    in->planner = std::make_unique<GroupPlanner>(in->grouping, FlacStreamInfoSampleRate(*in->parameters));
    in->observing = true;
  }
  if (result.status == OpenStatus::Opened) result = DecodeAhead(*in);
  // A stream whose very first packet needed a seek that the input refused is one that cannot be
  // read from this input at all.
  if (result.status == OpenStatus::Opened && in->ahead.empty() && in->ending == DecodeResult::Failed &&
      in->endingReason == kNeedsSeekReason) {
    result = CannotRead(kNeedsSeekReason);
  }
  if (result.status != OpenStatus::Opened) return result;  // `in` releases everything it holds
  input_ = std::move(in);
  WarnDamageIfDue(*input_);
  input_->observing = false;
  if (decoders > 0 && input_->ending == DecodeResult::Frame) StartPipeline(*input_, options_, decoders);
  return result;
}

StreamFormat FfmpegDecoder::Format() const { return input_ ? input_->streamFormat : StreamFormat{}; }

double FfmpegDecoder::DurationSeconds() const { return input_ ? input_->durationSeconds : 0.0; }

AudioDecoder::BlockResult FfmpegDecoder::NextBlock(PcmBuffer* block) {
  if (!input_) return {BlockStatus::Failed, "the input is not open"};
  FfmpegInput& in = *input_;
  S16Converter& converter = in.converter;
  for (;;) {
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    int rc = 0;
    const DecodeResult taken = TakeFrame(in);
    WarnDamageIfDue(in);
    if (taken != DecodeResult::Frame) {
      // The resampler's last samples belong before the end.
      if (converter.ResamplerActive()) {
        rc = converter.Drain(&data, &length);
      } else {
        WarnClippingOnce(in);
        if (taken == DecodeResult::End) {
          WarnEarlyEndOnce(in);
          return {BlockStatus::End, {}};
        }
        return {BlockStatus::Failed, in.endingReason};
      }
    } else if (in.block) {  // converted by a worker, in the stream's format
      if (converter.ResamplerActive()) {
        PutBack(in);
        rc = converter.Drain(&data, &length);
      } else {
        data = in.block;
        length = in.blockLength;
      }
    } else if (converter.MatchesTarget(*in.frame)) {
      if (converter.ResamplerActive()) {
        PutBack(in);
        rc = converter.Drain(&data, &length);
      } else {
        rc = converter.ConvertMatching(*in.frame, &data, &length);
      }
    } else if (converter.ResamplerActive() && !converter.ResamplerTakes(*in.frame)) {
      PutBack(in);
      rc = converter.Drain(&data, &length);
    } else {
      WarnFormatChange(in, *in.frame);
      rc = converter.ConvertOther(*in.frame, &data, &length);
    }
    if (rc < 0) {
      in.ending = Fail(in, "cannot convert the decoded audio to 16 bits: " + ErrorText(rc));
      in.ahead.clear();
      in.blockPutBack = false;
      continue;  // reports the failure (after the clipping count)
    }
    if (length == 0) continue;
    block->data = data;
    block->currentLength = length;
    if (in.streamFormat.channelCount > 0) {
      in.deliveredFrames += length / (kBytesPerDeliveredSample * in.streamFormat.channelCount);
    }
    return {BlockStatus::Block, {}};
  }
}

void FfmpegDecoder::Close() { input_.reset(); }
