#include "wav/output_file_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/console.h"
#include "wav/rf64_conversion.h"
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

OutputFileSet::OutputFileSet(std::uint64_t rf64ThresholdBytes)
    : rf64ThresholdBytes_(std::min(rf64ThresholdBytes, kMaxWavDataBytes)) {}

bool OutputFileSet::OpenFiles(const std::string& outputDir, bool writeCombinedMono, const StreamFormat& format) {
  paths_ = OutputFilePaths(outputDir, writeCombinedMono, format);
  format_ = format;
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

  channelRf64_.assign(channelWriters_.size(), false);
  combinedRf64_ = false;
  dataBytes_ = 0;
  return true;
}

void OutputFileSet::AcceptFrames(std::uint32_t frames) {
  const std::uint64_t before = dataBytes_;
  dataBytes_ += std::uint64_t{frames} * bytesPerSample_;
  if (before <= rf64ThresholdBytes_ && dataBytes_ > rf64ThresholdBytes_) {
    for (std::size_t i = 0; i < channelWriters_.size(); ++i) {
      channelRf64_[i] = TurnRf64(channelWriters_[i], paths_.channels[i], before);
    }
    if (paths_.combined) combinedRf64_ = TurnRf64(combinedWriter_, *paths_.combined, before);
  }
}

// Moves the file's `dataBytes` of samples, all that was handed to it before the samples that
// cross the threshold, behind an RF64 header. Every file is flushed just before its move, so all
// writers' buffers are empty afterwards and still advance together. A writer that has failed
// already keeps its 44-byte file, and one whose move fails is failed with the move's reason: the
// close reports either.
bool OutputFileSet::TurnRf64(ChannelWriter& writer, const std::string& path, std::uint64_t dataBytes) const {
  if (!writer.Flush()) return false;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    writer.Fail(errno);
    return false;
  }
  SystemFile file(fd);
  int error = 0;
  const bool moved = ConvertToRf64(file, format_, dataBytes, &error);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) writer.Fail(error);
  return moved;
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
    if (!FinishFile(channelWriters_[i], channelRf64_[i], paths_.channels[i])) ok = false;
  }
  if (paths_.combined && !FinishFile(combinedWriter_, combinedRf64_, *paths_.combined)) ok = false;
  return ok;
}

// Closes one file and patches its header so that it describes the bytes on disk. True when the
// file holds every byte handed to it and its header says so; otherwise the file's messages are
// printed (each once) and the result is false.
bool OutputFileSet::FinishFile(ChannelWriter& writer, bool rf64, const std::string& path) const {
  const std::uint64_t headerBytes = rf64 ? kRf64HeaderBytes : kWavHeaderBytes;
  std::uint64_t dataBytes = dataBytes_;
  bool writeFailed = false;
  if (!writer.Close()) {
    writeFailed = true;
    ReportFileFailure("Failed to write WAV file: ", path, writer.Error());
    // The writer counts what it wrote; turning RF64 put the ds64 chunk in front of that.
    const std::uint64_t onDisk = writer.BytesOnDisk() + (rf64 ? kDs64ChunkBytes : 0);
    if (onDisk < headerBytes) {
      // Not even the header reached the disk: what is there is not a WAV file at all.
      unlink(path.c_str());
      return false;
    }
    // The disk may hold part of a sample at the end. The header must never claim more than is
    // there, and the file must not be longer than the header says, so the data is cut back to
    // whole samples and the header describes exactly that. A file whose move failed holds what
    // it had before the move, within the 44-byte header's limit.
    std::uint64_t stored = std::min<std::uint64_t>(onDisk - headerBytes, dataBytes_);
    if (bytesPerSample_ > 1) stored -= stored % bytesPerSample_;
    if (headerBytes + stored != onDisk) truncate(path.c_str(), static_cast<off_t>(headerBytes + stored));
    dataBytes = stored;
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
  return ok;
}
