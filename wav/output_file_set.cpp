#include "wav/output_file_set.h"

#include <unistd.h>

#include <algorithm>

#include "common/console.h"
#include "wav/wav_header.h"

namespace {

// Closes a writer whose file will not be finalised (the clean-up after an open failure). The file
// keeps its open-time header; one that did not even get those 44 bytes is no WAV file and goes.
void CloseWithoutFinalizing(ChannelWriter& writer, const std::string& path) {
  if (!writer.IsOpen()) return;
  if (!writer.Close() && writer.BytesOnDisk() < kWavHeaderBytes) unlink(path.c_str());
}

// Closes one file and patches its header so that it describes the bytes on disk. True when the
// file holds every byte handed to it and its header says so; otherwise the file's messages are
// printed (each once) and the result is false.
bool FinishFile(ChannelWriter& writer, const std::string& path, std::uint32_t handedBytes, bool dropped,
                std::uint32_t bytesPerSample) {
  std::uint32_t dataBytes = handedBytes;
  bool writeFailed = false;
  if (!writer.Close()) {
    writeFailed = true;
    WriteErrorLine("Failed to write WAV file: " + path);
    const std::uint64_t onDisk = writer.BytesOnDisk();
    if (onDisk < kWavHeaderBytes) {
      // Not even the header reached the disk: what is there is not a WAV file at all.
      unlink(path.c_str());
      return false;
    }
    // The disk may hold part of a sample at the end. The header must never claim more than is
    // there, and the file must not be longer than the header says, so the data is cut back to
    // whole samples and the header describes exactly that.
    std::uint64_t stored = std::min<std::uint64_t>(onDisk - kWavHeaderBytes, handedBytes);
    if (bytesPerSample > 1) stored -= stored % bytesPerSample;
    if (kWavHeaderBytes + stored != onDisk) truncate(path.c_str(), static_cast<off_t>(kWavHeaderBytes + stored));
    dataBytes = static_cast<std::uint32_t>(stored);
  }
  bool ok = !writeFailed;
  switch (FinalizeWavHeader(path, dataBytes)) {
    case FinalizeResult::Patched:
      break;
    case FinalizeResult::OpenFailed:  // its own message is printed
      ok = false;
      break;
    case FinalizeResult::WriteFailed:
      if (!writeFailed) WriteErrorLine("Failed to write WAV file: " + path);
      ok = false;
      break;
  }
  if (dropped) {
    WriteErrorLine("Warning: WAV file size limit reached, later audio dropped: " + path);
    ok = false;
  }
  return ok;
}

}  // namespace

std::string ChannelFilePath(const std::string& outputDir, std::uint32_t channelNumber) {
  return outputDir + "/Channel_" + std::to_string(channelNumber) + ".wav";
}

std::string CombinedFilePath(const std::string& outputDir) { return outputDir + "/CombinedMono.wav"; }

OutputFileSet::OutputFileSet(std::uint64_t maxDataBytes) : maxDataBytes_(std::min(maxDataBytes, kMaxWavDataBytes)) {}

bool OutputFileSet::OpenFiles(const std::string& outputDir, bool writeCombinedMono, const StreamFormat& format) {
  combinedPath_ = CombinedFilePath(outputDir);
  combinedWanted_ = writeCombinedMono && format.channelCount > 1;
  bytesPerSample_ = format.bitsPerSample >> 3;

  if (combinedWanted_) {
    if (!combinedStream.Open(combinedPath_)) {
      WriteErrorLine("Failed to open combined mono WAV file: " + combinedPath_);
      return false;
    }
    WriteWavHeader(combinedStream, format);
  }

  channelWriters.reserve(format.channelCount);
  channelPaths_.reserve(format.channelCount);
  for (std::uint32_t n = 1; n <= format.channelCount; ++n) {
    const std::string& path = channelPaths_.emplace_back(ChannelFilePath(outputDir, n));
    channelWriters.emplace_back();
    if (!channelWriters.back().Open(path)) {
      WriteErrorLine("Failed to open WAV file for channel " + std::to_string(n) + ": " + path);
      for (std::uint32_t i = 0; i + 1 < n; ++i) CloseWithoutFinalizing(channelWriters[i], channelPaths_[i]);
      CloseWithoutFinalizing(combinedStream, combinedPath_);
      return false;
    }
    WriteWavHeader(channelWriters.back(), format);
  }

  std::uint64_t limit = maxDataBytes_;
  if (bytesPerSample_ > 1) limit -= limit % bytesPerSample_;
  dataByteLimit = static_cast<std::uint32_t>(limit);
  channelBytes.assign(format.channelCount, 0);
  channelDropped.assign(format.channelCount, false);
  combinedBytes = 0;
  combinedDropped = false;
  return true;
}

bool OutputFileSet::CloseAndFinalize() {
  bool ok = true;
  for (std::size_t i = 0; i < channelBytes.size(); ++i) {
    if (!FinishFile(channelWriters[i], channelPaths_[i], channelBytes[i], channelDropped[i], bytesPerSample_)) ok = false;
  }
  if (combinedWanted_ && combinedStream.IsOpen()) {
    if (!FinishFile(combinedStream, combinedPath_, combinedBytes, combinedDropped, bytesPerSample_)) ok = false;
  }
  return ok;
}
