#pragma once

// The decoder on FFmpeg's libraries; decode/ is the only code that includes FFmpeg headers.
//
// Open probes the file by its content (its name is only a hint for raw formats that have no
// header; standard input gives none), picks the audio stream with the lowest index, opens its decoder on the caller's thread
// and decodes the first half second ahead to learn what it really delivers (a container's header
// may say otherwise, as HE-AAC's does). Blocks are 16-bit interleaved PCM at the source's own rate
// and channel count, never down-mixed or resampled; only frames whose rate or layout differs from
// the stream's are converted to it (see decode/s16_converter.h).
//
// A pipe is read straight through. A demuxer that needs to go back in it (an MP4 file whose index
// follows its audio) fails Open with CannotRead and the reason that the input must be seekable.
//
// Safety: the decoder reads the one file the caller named and nothing else. It opens that file
// itself with open(2), or takes standard input for "-", and gives FFmpeg an I/O context on the
// descriptor; the name is never parsed as a URL or protocol. Every further open that a demuxer attempts (a playlist entry, a concat
// list, a data reference) is refused, and the protocol whitelist matches no protocol, which also
// stops demuxers that would open a nested input or a network socket on their own.
//
// Messages of its own, on standard error, each at most once per input: "Warning: Skipped damaged
// audio data." when packets that do not decode are skipped; a warning naming the time and both
// formats when the audio changes format; and, when the stream ends, "Warning: <N> samples were
// clipped to the 16-bit range." when the conversion saturated samples, then "Warning: The input
// ended after <decoded> s of its stated <stated> s; it may be cut short." when the container
// stated the audio's length exactly and much less came (see decode/stated_length.h). Everything
// else FFmpeg would print is silenced.

#include <memory>
#include <string>

#include "decode/audio_decoder.h"

struct FfmpegInput;

class FfmpegDecoder final : public AudioDecoder {
 public:
  struct Options {
    // Decoding runs on threads of its own, ahead of the caller (decode/decode_pipeline.h), unless
    // this is set or the process may run on one CPU only: then one decoder decodes everything on
    // the caller's thread, and no thread is started.
    bool callerThreadOnly = false;
    // Decoders at work side by side on a codec whose stream is cut into groups
    // (decode/packet_groups.h); 0: by the CPUs the process may run on (sched_getaffinity), two
    // fewer than those, for the reading thread and the caller's.
    unsigned decoders = 0;
    // For tests: packets per group (0: chosen from the stream, about 256 KiB of 16-bit audio), so
    // that short inputs cross many group starts; and every group that has a preroll decoded after
    // it by a decoder of its own, even when the one before could go on.
    unsigned groupPackets = 0;
    bool independentGroups = false;
  };

  FfmpegDecoder();
  explicit FfmpegDecoder(const Options& options);
  ~FfmpegDecoder() override;
  FfmpegDecoder(const FfmpegDecoder&) = delete;
  FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

  OpenResult Open(const std::string& path) override;
  StreamFormat Format() const override;
  double DurationSeconds() const override;
  BlockResult NextBlock(PcmBuffer* block) override;
  void Close() override;

 private:
  Options options_;
  std::unique_ptr<FfmpegInput> input_;  // from a successful Open until Close
};
