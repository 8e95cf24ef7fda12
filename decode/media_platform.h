#pragma once

// The decoding platform as the audio stream reader sees it: a small set of operations, each of
// which succeeds or fails, on four kinds of object (source reader, media type, sample, media
// buffer). The real platform is our own layer on FFmpeg (decode/ffmpeg_platform.cpp, the only code
// that includes FFmpeg headers); the tests put a scripted stand-in in its place to fail any one
// call on purpose.
//
// Objects are opaque handles. The caller holds exactly one reference on each object it receives
// and gives it back with the matching Release call, exactly once.

#include <cstdint>
#include <string>

struct MediaSourceReader;
struct MediaType;
struct MediaSample;
struct MediaBuffer;

// Attribute keys of a media type.
enum class MediaAttribute {
  MajorType,            // GUID
  Subtype,              // GUID
  BitsPerSample,        // UINT32
  SamplesPerSecond,     // UINT32
  NumChannels,          // UINT32
  AllSamplesIndependent // UINT32
};

// GUID values that the reader sets.
enum class MediaGuid { AudioMajorType, PcmSubtype };

// A presentation attribute value: the duration comes back as an unsigned 64-bit integer in units
// of 100 ns when the platform knows it; other types are possible and mean "no usable duration".
struct PropertyValue {
  enum class Type { Empty, UInt64, UInt32, Double } type = Type::Empty;
  std::uint64_t uint64Value = 0;
  std::uint32_t uint32Value = 0;
  double doubleValue = 0.0;
};

// Stream flag of ReadSample: the stream has ended.
inline constexpr std::uint32_t kStreamFlagEndOfStream = 0x2;

class MediaPlatform {
 public:
  virtual ~MediaPlatform() = default;

  // Starts the platform; must succeed before any other call. Shutdown is called once, after every
  // object has been released, and only after a successful Startup.
  virtual bool Startup() = 0;
  virtual void Shutdown() = 0;

  // A synchronous reader on the file at `utf8Path` (the exact bytes of the name).
  virtual bool CreateSourceReader(const std::string& utf8Path, MediaSourceReader** reader) = 0;

  // An empty media type, and the attribute setters whose results the reader ignores.
  virtual bool CreateMediaType(MediaType** type) = 0;
  virtual bool SetGuid(MediaType* type, MediaAttribute key, MediaGuid value) = 0;
  virtual bool SetUInt32(MediaType* type, MediaAttribute key, std::uint32_t value) = 0;

  // Sets the output of the first audio stream from `type`; on success that stream's output is set
  // up. GetCurrentMediaType returns a new reference on the output type in force.
  virtual bool SetCurrentMediaType(MediaSourceReader* reader, MediaType* type) = 0;
  virtual bool GetCurrentMediaType(MediaSourceReader* reader, MediaType** type) = 0;

  // Writes `*value` when the key is present; leaves it untouched otherwise.
  virtual bool GetUInt32(MediaType* type, MediaAttribute key, std::uint32_t* value) = 0;

  // The media's duration; `*value` must be cleared with ClearProperty whatever the result.
  virtual bool GetDuration(MediaSourceReader* reader, PropertyValue* value) = 0;
  virtual void ClearProperty(PropertyValue* value) = 0;

  // Blocks until the next sample of the first audio stream. On success writes `*streamFlags` and
  // `*sample` (a sample, or null for "no sample this time"); kStreamFlagEndOfStream marks the end.
  virtual bool ReadSample(MediaSourceReader* reader, std::uint32_t* streamFlags, MediaSample** sample) = 0;

  // One buffer holding all of the sample's data.
  virtual bool ConvertToContiguousBuffer(MediaSample* sample, MediaBuffer** buffer) = 0;

  // The sample's interleaved PCM bytes and their count, valid until Unlock.
  virtual bool Lock(MediaBuffer* buffer, const std::uint8_t** data, std::uint32_t* currentLength) = 0;
  virtual bool Unlock(MediaBuffer* buffer) = 0;

  virtual void Release(MediaSourceReader* reader) = 0;
  virtual void Release(MediaType* type) = 0;
  virtual void Release(MediaSample* sample) = 0;
  virtual void Release(MediaBuffer* buffer) = 0;
};

// The platform on FFmpeg's libraries.
MediaPlatform& FfmpegMediaPlatform();
