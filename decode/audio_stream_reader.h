#pragma once

#include <cstdint>
#include <string>

#include "common/stream_format.h"
#include "decode/media_platform.h"

enum class ReadStatus { BufferReady, EndOfStream, ReadFailed };

// Opens the input through the decoding platform, asks its first audio stream for 16-bit PCM at
// 44100 Hz in 2 channels, reports what the decoder actually delivers, and lends the decoded audio
// out one block at a time. The platform objects are held from a successful Open until Close.
class AudioStreamReader {
 public:
  explicit AudioStreamReader(MediaPlatform& platform) : platform_(platform) {}
  AudioStreamReader(const AudioStreamReader&) = delete;
  AudioStreamReader& operator=(const AudioStreamReader&) = delete;

  // True when the reader is ready; false after a failure, its message printed and everything it
  // acquired released.
  bool Open(const std::string& inputPath);
  StreamFormat Format() const { return format_; }
  // The media's duration in seconds; 0 when the platform reports none.
  double ReadDuration();
  // BufferReady fills `buffer`, valid until ReturnBuffer. ReadFailed has printed its message.
  ReadStatus ReadNextBuffer(PcmBuffer* buffer);
  void ReturnBuffer();
  // Releases the current type, the requested type and the source reader, then shuts the platform down.
  void Close();

 private:
  void ReleaseAndShutdown();

  MediaPlatform& platform_;
  MediaSourceReader* sourceReader_ = nullptr;
  MediaType* requestedType_ = nullptr;
  MediaType* currentType_ = nullptr;
  MediaSample* sample_ = nullptr;
  MediaBuffer* buffer_ = nullptr;
  StreamFormat format_;
};
