#include "wav/output_file_set.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/console.h"
#include "wav/wav_header.h"

namespace {

// Closes a writer whose file will not be finalised (the clean-up after an open failure). The file
// keeps its open-time header; one that did not even get those 44 bytes is no WAV file and goes.
void CloseWithoutFinalizing(ChannelWriter& writer, const std::string& path) {
  if (!writer.Close() && writer.BytesOnDisk() < kWavHeaderBytes) unlink(path.c_str());
}

// A message about an output file, followed by the system's reason for the failure.
void ReportFileFailure(const std::string& message, const std::string& path, int error) {
  WriteErrorLine(message + path);
  WriteCauseLine(path, std::strerror(error));
}

}  // namespace

OutputPaths OutputFilePaths(const std::string& outputDir, bool writeCombinedMono, const StreamFormat& format) {
  OutputPaths paths;
  if (writeCombinedMono && format.channelCount > 1) paths.combined = outputDir + "/CombinedMono.wav";
  paths.channels.reserve(format.channelCount);
  for (std::uint32_t n = 1; n <= format.channelCount; ++n) {
    paths.channels.push_back(outputDir + "/Channel_" + std::to_string(n) + ".wav");
  }
  return paths;
}

OutputFileSet::OutputFileSet(std::uint64_t maxDataBytes)
    : maxDataBytes_(static_cast<std::uint32_t>(std::min(maxDataBytes, kMaxWavDataBytes))) {}

bool OutputFileSet::OpenFiles(const std::string& outputDir, bool writeCombinedMono, const StreamFormat& format) {
  paths_ = OutputFilePaths(outputDir, writeCombinedMono, format);
  bytesPerSample_ = format.BytesPerSample();

  if (paths_.combined) {
    if (!combinedWriter_.Open(*paths_.combined)) {
      ReportFileFailure("Failed to open combined mono WAV file: ", *paths_.combined, combinedWriter_.Error());
      paths_ = {};
      return false;
    }
    WriteWavHeader(combinedWriter_, format);
  }

  channelWriters_.resize(paths_.channels.size());
  for (std::size_t i = 0; i < channelWriters_.size(); ++i) {
    if (!channelWriters_[i].Open(paths_.channels[i])) {
      ReportFileFailure("Failed to open WAV file for channel " + std::to_string(i + 1) + ": ", paths_.channels[i],
                        channelWriters_[i].Error());
      for (std::size_t k = 0; k < i; ++k) CloseWithoutFinalizing(channelWriters_[k], paths_.channels[k]);
      if (paths_.combined) CloseWithoutFinalizing(combinedWriter_, *paths_.combined);
      channelWriters_.clear();
      paths_ = {};
      return false;
    }
    WriteWavHeader(channelWriters_[i], format);
  }

  dataBytes_ = 0;
  cutShort_ = false;
  return true;
}

std::uint32_t OutputFileSet::AcceptFrames(std::uint32_t frames) {
  const std::uint32_t room = (maxDataBytes_ - dataBytes_) / bytesPerSample_;
  if (frames > room) {
    frames = room;
    cutShort_ = true;
  }
  dataBytes_ += frames * bytesPerSample_;
  return frames;
}

bool OutputFileSet::WriteFailed() const {
  if (paths_.combined && combinedWriter_.WriteFailed()) return true;
  for (const ChannelWriter& writer : channelWriters_) {
    if (writer.WriteFailed()) return true;
  }
  return false;
}

bool OutputFileSet::CloseAndFinalize() {
  bool ok = true;
  for (std::size_t i = 0; i < channelWriters_.size(); ++i) {
    if (!FinishFile(channelWriters_[i], paths_.channels[i])) ok = false;
  }
  if (paths_.combined && !FinishFile(combinedWriter_, *paths_.combined)) ok = false;
  return ok;
}

// Closes one file and patches its header so that it describes the bytes on disk. True when the
// file holds every byte handed to it and its header says so; otherwise the file's messages are
// printed (each once) and the result is false.
bool OutputFileSet::FinishFile(ChannelWriter& writer, const std::string& path) const {
  std::uint32_t dataBytes = dataBytes_;
  bool writeFailed = false;
  if (!writer.Close()) {
    writeFailed = true;
    ReportFileFailure("Failed to write WAV file: ", path, writer.Error());
    const std::uint64_t onDisk = writer.BytesOnDisk();
    if (onDisk < kWavHeaderBytes) {
      // Not even the header reached the disk: what is there is not a WAV file at all.
      unlink(path.c_str());
      return false;
    }
    // The disk may hold part of a sample at the end. The header must never claim more than is
    // there, and the file must not be longer than the header says, so the data is cut back to
    // whole samples and the header describes exactly that.
    std::uint64_t stored = std::min<std::uint64_t>(onDisk - kWavHeaderBytes, dataBytes_);
    if (bytesPerSample_ > 1) stored -= stored % bytesPerSample_;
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
      if (!writeFailed) ReportFileFailure("Failed to write WAV file: ", path, errno);
      ok = false;
      break;
  }
  if (cutShort_) {
    WriteErrorLine("Warning: WAV file size limit reached, later audio dropped: " + path);
    ok = false;
  }
  return ok;
}
