#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/stream_format.h"
#include "wav/channel_writer.h"

// The most sample bytes that the 44-byte header can describe: riffSize = dataBytes + 36 must fit
// in 32 bits. A file with more turns RF64.
inline constexpr std::uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;

// The output files of one run: `outputDir` + "/" + the file name, nothing normalised ("out/" gives
// "out//Channel_1.wav"). The combined file exists exactly when it was asked for and the source has
// more than one channel.
struct OutputPaths {
  std::optional<std::string> combined;  // "CombinedMono.wav"
  std::vector<std::string> channels;    // "Channel_<n>.wav"; entry i is channel i + 1
};
OutputPaths OutputFilePaths(const std::string& outputDir, bool writeCombinedMono, const StreamFormat& format);

// The output side of one run: the channel files, the optional combined mono file, their writers
// and what has been handed to them.
//
// Every file starts with the 44-byte header. Once the files' sample bytes pass the RF64 threshold
// (kMaxWavDataBytes unless the tests lower it), each file turns RF64 there and then: before the
// samples that cross it are appended, the data it holds moves once to make room for the ds64
// chunk (ConvertToRf64), and later samples go to its new end. The move copies at most the
// threshold's bytes per file, however long the recording. Files that stay within the threshold
// are exactly what they would be without it.
class OutputFileSet {
 public:
  // `rf64ThresholdBytes` is lowered to kMaxWavDataBytes when it is higher; the tests lower it
  // further, to cross it with small files.
  explicit OutputFileSet(std::uint64_t rf64ThresholdBytes = kMaxWavDataBytes);

  // Opens the files of OutputFilePaths, the combined file first when there is one, then Channel_1
  // … Channel_<channelCount>, each with its open-time header. False after an open failure: its
  // message printed, every file opened so far closed without finalising, the set left empty.
  bool OpenFiles(const std::string& outputDir, bool writeCombinedMono, const StreamFormat& format);

  // For the splitter, between a successful OpenFiles and CloseAndFinalize. Every file receives
  // one sample per frame: AcceptFrames(n) counts n more samples for every file, which the caller
  // must then append to each writer. When they take the files past the RF64 threshold, the files
  // turn RF64 first. A file that cannot turn (its move failed) keeps its 44-byte form and counts
  // as a failed write: it drops every later sample, WriteFailed tells of it, and CloseAndFinalize
  // reports it with the move's reason. The format must have at least 8 bits per sample.
  void AcceptFrames(std::uint32_t frames);
  ChannelWriter& ChannelFile(std::uint32_t index) { return channelWriters_[index]; }  // index 0: Channel_1
  ChannelWriter* CombinedFile() { return paths_.combined ? &combinedWriter_ : nullptr; }  // null: none

  // True once a write to any of the files has failed (each writer remembers its own failure; this
  // asks them all, a few loads per file). Nothing more reaches such a file, so the caller stops
  // feeding the set and goes on to CloseAndFinalize, which reports the failure.
  bool WriteFailed() const;

  // Closes and finalises every channel file in ascending order, then the combined file. True when
  // every file holds every byte handed to it and its header describes them; false when a write,
  // a move, a close or a header patch failed (each problem's message printed once per file, a
  // failure followed by the system's reason on a cause line). Each header describes the bytes that
  // actually reached the file.
  bool CloseAndFinalize();

 private:
  // Moves the data of one file behind an RF64 header; true when it did. A failure is the writer's.
  bool TurnRf64(ChannelWriter& writer, const std::string& path, std::uint64_t dataBytes) const;
  // `rf64`: the file's data has moved behind an RF64 header.
  bool FinishFile(ChannelWriter& writer, bool rf64, const std::string& path) const;

  std::uint64_t rf64ThresholdBytes_;
  OutputPaths paths_;  // built once by OpenFiles, for the opening, the messages and the finalisation
  std::vector<ChannelWriter> channelWriters_;
  ChannelWriter combinedWriter_;
  std::vector<bool> channelRf64_;  // entry i: whether Channel_<i + 1> is RF64
  bool combinedRf64_ = false;
  StreamFormat format_;
  std::uint32_t bytesPerSample_ = 0;
  // Sample bytes handed to each file so far, the same for every file. 64 bits: it never wraps.
  std::uint64_t dataBytes_ = 0;
};
