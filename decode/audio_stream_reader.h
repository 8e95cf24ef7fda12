#pragma once

#include <string>

#include "common/stream_format.h"
#include "decode/audio_decoder.h"

enum class ReadStatus { BufferReady, EndOfStream, ReadFailed };

// Opens the input through a decoder, reports the format it delivers (16-bit PCM at the source's
// own rate and channel count) and the duration, and lends the decoded audio out one block at a
// time. It owns the decoding messages: each failure prints one fixed sentence, then a cause line
// naming the input and what went wrong. The decoder is held from a successful Open until Close
// or the reader's destruction, whichever comes first.
class AudioStreamReader {
 public:
  explicit AudioStreamReader(AudioDecoder& decoder) : decoder_(decoder) {}
  ~AudioStreamReader() { Close(); }
  AudioStreamReader(const AudioStreamReader&) = delete;
  AudioStreamReader& operator=(const AudioStreamReader&) = delete;

  // True when the reader is ready. False after a failure, its message and cause printed and
  // nothing held:
  //   "Failed to create source reader."  the file cannot be opened or is no media it can read
  //                                      (from a pipe: not without seeking);
  //   "Failed to set media type."        no audio stream, no decoder for it, the decoder cannot
  //                                      start, or nothing of the stream could be decoded.
  bool Open(const std::string& inputPath);
  StreamFormat Format() const { return format_; }
  // The audio's duration in seconds; 0 when the input does not tell.
  double ReadDuration() const;
  // BufferReady fills `buffer`, valid until ReturnBuffer. After EndOfStream or ReadFailed ("Failed
  // to read sample." and its cause printed) no further read is made.
  ReadStatus ReadNextBuffer(PcmBuffer* buffer);
  // Ends the loan of the last buffer. The block belongs to the decoder, which reuses its memory at
  // the next read, so nothing needs to be done here.
  void ReturnBuffer() {}
  // Releases the decoder. Safe to call more than once, and called by the destructor.
  void Close();

 private:
  void WriteFailure(const char* message, const std::string& reason) const;

  AudioDecoder& decoder_;
  std::string inputPath_;
  bool open_ = false;
  StreamFormat format_;
};
