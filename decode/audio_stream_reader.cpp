#include "decode/audio_stream_reader.h"

#include "common/console.h"

namespace {

// What the reader asks for. The decoder may deliver something else; Format() reports that.
constexpr std::uint32_t kRequestedBitsPerSample = 16;
constexpr std::uint32_t kRequestedSampleRate = 44100;
constexpr std::uint32_t kRequestedChannelCount = 2;

// The platform's duration unit: 100 ns.
constexpr double kDurationUnitsPerSecond = 10'000'000.0;

}  // namespace

bool AudioStreamReader::Open(const std::string& inputPath) {
  if (!platform_.Startup()) {
    WriteErrorLine("Failed to initialize Media Foundation.");
    return false;
  }
  if (!platform_.CreateSourceReader(inputPath, &sourceReader_)) {
    WriteErrorLine("Failed to create source reader.");
    sourceReader_ = nullptr;
    ReleaseAndShutdown();
    return false;
  }
  if (!platform_.CreateMediaType(&requestedType_)) {
    WriteErrorLine("Failed to create media type.");
    requestedType_ = nullptr;
    ReleaseAndShutdown();
    return false;
  }

  // Results ignored: a type that lacks one of these is refused by SetCurrentMediaType anyway.
  platform_.SetGuid(requestedType_, MediaAttribute::MajorType, MediaGuid::AudioMajorType);
  platform_.SetGuid(requestedType_, MediaAttribute::Subtype, MediaGuid::PcmSubtype);
  platform_.SetUInt32(requestedType_, MediaAttribute::BitsPerSample, kRequestedBitsPerSample);
  platform_.SetUInt32(requestedType_, MediaAttribute::SamplesPerSecond, kRequestedSampleRate);
  platform_.SetUInt32(requestedType_, MediaAttribute::NumChannels, kRequestedChannelCount);
  platform_.SetUInt32(requestedType_, MediaAttribute::AllSamplesIndependent, 1);

  const char* failure = nullptr;
  if (!platform_.SetCurrentMediaType(sourceReader_, requestedType_)) {
    failure = "Failed to set media type.";
  } else if (!platform_.GetCurrentMediaType(sourceReader_, &currentType_)) {
    failure = "Failed to get current media type.";
  }
  if (failure != nullptr) {
    WriteErrorLine(failure);
    currentType_ = nullptr;
    ReleaseAndShutdown();
    return false;
  }

  // A missing attribute leaves its field at 0; the run decides what a 0 means.
  format_ = StreamFormat{};
  platform_.GetUInt32(currentType_, MediaAttribute::NumChannels, &format_.channelCount);
  platform_.GetUInt32(currentType_, MediaAttribute::SamplesPerSecond, &format_.sampleRate);
  platform_.GetUInt32(currentType_, MediaAttribute::BitsPerSample, &format_.bitsPerSample);
  return true;
}

double AudioStreamReader::ReadDuration() {
  PropertyValue value;
  std::uint64_t rawDuration = 0;
  if (platform_.GetDuration(sourceReader_, &value) && value.type == PropertyValue::Type::UInt64) {
    rawDuration = value.uint64Value;
  }
  platform_.ClearProperty(&value);
  // Unsigned to floating point: 2^63 units and above stay positive.
  return static_cast<double>(rawDuration) / kDurationUnitsPerSecond;
}

ReadStatus AudioStreamReader::ReadNextBuffer(PcmBuffer* buffer) {
  MediaSample* sample = nullptr;
  for (;;) {
    std::uint32_t streamFlags = 0;
    sample = nullptr;
    if (!platform_.ReadSample(sourceReader_, &streamFlags, &sample)) {
      WriteErrorLine("Failed to read sample.");
      return ReadStatus::ReadFailed;
    }
    // The end flag wins over a sample delivered with it, which is never handed out. Such a
    // sample is still a reference of ours, so it is given back rather than leaked.
    if ((streamFlags & kStreamFlagEndOfStream) != 0) {
      if (sample != nullptr) platform_.Release(sample);
      return ReadStatus::EndOfStream;
    }
    if (sample != nullptr) break;
  }

  MediaBuffer* mediaBuffer = nullptr;
  if (!platform_.ConvertToContiguousBuffer(sample, &mediaBuffer)) {
    WriteErrorLine("Failed to get buffer.");
    platform_.Release(sample);
    return ReadStatus::ReadFailed;
  }
  const std::uint8_t* data = nullptr;
  std::uint32_t currentLength = 0;
  if (!platform_.Lock(mediaBuffer, &data, &currentLength)) {
    WriteErrorLine("Failed to lock buffer.");
    platform_.Release(mediaBuffer);
    platform_.Release(sample);
    return ReadStatus::ReadFailed;
  }
  sample_ = sample;
  buffer_ = mediaBuffer;
  buffer->data = data;
  buffer->currentLength = currentLength;
  return ReadStatus::BufferReady;
}

void AudioStreamReader::ReturnBuffer() {
  if (buffer_ != nullptr) {
    platform_.Unlock(buffer_);
    platform_.Release(buffer_);
    buffer_ = nullptr;
  }
  if (sample_ != nullptr) {
    platform_.Release(sample_);
    sample_ = nullptr;
  }
}

void AudioStreamReader::Close() { ReleaseAndShutdown(); }

// Releases what is held, in reverse order of acquisition (current type, requested type, source
// reader), then shuts the platform down. Open's failure paths and Close share it.
void AudioStreamReader::ReleaseAndShutdown() {
  if (currentType_ != nullptr) platform_.Release(currentType_);
  currentType_ = nullptr;
  if (requestedType_ != nullptr) platform_.Release(requestedType_);
  requestedType_ = nullptr;
  if (sourceReader_ != nullptr) platform_.Release(sourceReader_);
  sourceReader_ = nullptr;
  platform_.Shutdown();
}
