#include "wav/output_file_set.h"

#include <unistd.h>

#include <algorithm>

#include "common/console.h"
#include "common/wide_text.h"
#include "wav/wav_header.h"

namespace {

std::u16string DecimalDigits(std::uint32_t n) {
  char16_t digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + n % 10);
    n /= 10;
  } while (n != 0);
  std::reverse(digits, digits + count);
  return std::u16string(digits, count);
}

// Closes a writer whose file will not be finalised (the clean-up after an open failure). The file
// keeps its open-time header; one that did not even get those 44 bytes is no WAV file and goes.
void CloseWithoutFinalizing(ChannelWriter& writer, const std::u16string& path) {
  if (!writer.IsOpen()) return;
  if (!writer.Close() && writer.BytesOnDisk() < kWavHeaderBytes) unlink(WideToUtf8(path).c_str());
}

// Closes one file and patches its header so that it describes the bytes on disk. True when the
// file holds every byte handed to it and its header says so; otherwise the file's messages are
// printed (each once) and the result is false.
bool FinishFile(ChannelWriter& writer, const std::u16string& path, std::uint32_t handedBytes, bool dropped,
                std::uint32_t bytesPerSample) {
  const std::string bytes = WideToUtf8(path);
  std::uint32_t dataBytes = handedBytes;
  bool writeFailed = false;
  if (!writer.Close()) {
    writeFailed = true;
    WriteErrorLine("Failed to write WAV file: " + bytes);
    const std::uint64_t onDisk = writer.BytesOnDisk();
    if (onDisk < kWavHeaderBytes) {
      // Not even the header reached the disk: what is there is not a WAV file at all.
      unlink(bytes.c_str());
      return false;
    }
    // The disk may hold part of a sample at the end. The header must never claim more than is
    // there, and the file must not be longer than the header says, so the data is cut back to
    // whole samples and the header describes exactly that.
    std::uint64_t stored = std::min<std::uint64_t>(onDisk - kWavHeaderBytes, handedBytes);
    if (bytesPerSample > 1) stored -= stored % bytesPerSample;
    if (kWavHeaderBytes + stored != onDisk) truncate(bytes.c_str(), static_cast<off_t>(kWavHeaderBytes + stored));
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
      if (!writeFailed) WriteErrorLine("Failed to write WAV file: " + bytes);
      ok = false;
      break;
  }
  if (dropped) {
    WriteErrorLine("Warning: WAV file size limit reached, later audio dropped: " + bytes);
    ok = false;
  }
  return ok;
}

}  // namespace

std::u16string ChannelFilePath(const std::u16string& outputDir, std::uint32_t channelNumber) {
  return outputDir + u"/Channel_" + DecimalDigits(channelNumber) + u".wav";
}

std::u16string CombinedFilePath(const std::u16string& outputDir) { return outputDir + u"/CombinedMono.wav"; }

OutputFileSet::OutputFileSet(std::uint64_t maxDataBytes) : maxDataBytes_(std::min(maxDataBytes, kMaxWavDataBytes)) {}

bool OutputFileSet::OpenFiles(const std::u16string& outputDir, bool writeCombinedMono, const StreamFormat& format) {
  outputDir_ = outputDir;
  combinedPath_ = CombinedFilePath(outputDir);
  combinedWanted_ = writeCombinedMono && format.channelCount > 1;
  bytesPerSample_ = format.bitsPerSample >> 3;

  if (combinedWanted_) {
    if (!combinedStream.Open(WideToUtf8(combinedPath_))) {
      WriteErrorLine("Failed to open combined mono WAV file: " + WideToUtf8(combinedPath_));
      return false;
    }
    WriteWavHeader(combinedStream, format);
  }

  channelWriters.reserve(format.channelCount);
  for (std::uint32_t n = 1; n <= format.channelCount; ++n) {
    const std::u16string path = ChannelFilePath(outputDir, n);
    channelWriters.emplace_back();
    if (!channelWriters.back().Open(WideToUtf8(path))) {
      WriteErrorLine("Failed to open WAV file for channel " + std::to_string(n) + ": " + WideToUtf8(path));
      for (std::uint32_t i = 0; i + 1 < n; ++i) CloseWithoutFinalizing(channelWriters[i], ChannelFilePath(outputDir, i + 1));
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
    const std::u16string path = ChannelFilePath(outputDir_, static_cast<std::uint32_t>(i + 1));
    if (!FinishFile(channelWriters[i], path, channelBytes[i], channelDropped[i], bytesPerSample_)) ok = false;
  }
  if (combinedWanted_ && combinedStream.IsOpen()) {
    if (!FinishFile(combinedStream, combinedPath_, combinedBytes, combinedDropped, bytesPerSample_)) ok = false;
  }
  return ok;
}
