#pragma once

// The steps of decoding one input, as the audio stream reader drives them, and the failures those
// steps really have. The real decoder is FfmpegDecoder (decode/ffmpeg_decoder.h); the tests put a
// scripted stand-in in its place to fail any step on purpose.
//
// Order of use: Open; after Opened, Format and DurationSeconds at any time, NextBlock until it
// gives End or Failed, then Close. After any other result of Open the decoder holds nothing and
// only Open may follow. Reasons are short texts for a person ("Invalid data found when processing
// input", "no audio stream"); the reader prints them after its own message.

#include <string>

#include "common/stream_format.h"

// The input name that stands for standard input, as in most Unix tools. A file of that name is
// reached as "./-".
inline constexpr const char* kStandardInputName = "-";

class AudioDecoder {
 public:
  enum class OpenStatus {
    Opened,         // the first audio stream is ready to decode; Format and DurationSeconds hold
    CannotRead,     // the file cannot be opened, or is no media that can be read
    NoUsableAudio,  // media, but no audio stream, no decoder for it, or none of it decodes
  };
  struct OpenResult {
    OpenStatus status = OpenStatus::Opened;
    std::string reason;  // empty when Opened
  };

  enum class BlockStatus {
    Block,   // a block was filled
    End,     // the stream has ended; nothing was filled
    Failed,  // reading or decoding failed part-way; nothing was filled, and nothing follows
  };
  struct BlockResult {
    BlockStatus status = BlockStatus::End;
    std::string reason;  // set with Failed
  };

  virtual ~AudioDecoder() = default;

  // Opens the file named by `path` (its exact bytes), or standard input for kStandardInputName,
  // and prepares its first audio stream.
  virtual OpenResult Open(const std::string& path) = 0;

  // What every block holds: 16-bit interleaved PCM, with the channel count and rate of the stream.
  virtual StreamFormat Format() const = 0;

  // The audio's duration in seconds; 0 when the input does not tell.
  virtual double DurationSeconds() const = 0;

  // The next decoded block, valid until the next call of NextBlock or Close.
  virtual BlockResult NextBlock(PcmBuffer* block) = 0;

  // Releases everything that Open acquired.
  virtual void Close() = 0;
};
