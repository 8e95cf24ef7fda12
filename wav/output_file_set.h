#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/stream_format.h"
#include "wav/channel_writer.h"

// The most sample bytes one WAV file can describe: riffSize = dataBytes + 36 must fit in 32 bits.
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
class OutputFileSet {
 public:
  // `maxDataBytes` caps the sample bytes of each file (rounded down to whole samples, and never
  // above kMaxWavDataBytes); the tests lower it to exercise the cap without writing 4 GiB.
  explicit OutputFileSet(std::uint64_t maxDataBytes = kMaxWavDataBytes);

  // Opens the files of OutputFilePaths, the combined file first when there is one, then Channel_1
  // … Channel_<channelCount>, each with its open-time header. False after an open failure: its
  // message printed, every file opened so far closed without finalising, the set left empty.
  bool OpenFiles(const std::string& outputDir, bool writeCombinedMono, const StreamFormat& format);

  // For the splitter, between a successful OpenFiles and CloseAndFinalize. Every file receives
  // one sample per frame: AcceptFrames(n) counts n more samples for every file, or as many as
  // still fit under the size cap, and returns that number, which is exactly what the caller must
  // then append to each writer. When fewer than n fit, the files are marked as cut short. The
  // format must have at least 8 bits per sample.
  std::uint32_t AcceptFrames(std::uint32_t frames);
  ChannelWriter& ChannelFile(std::uint32_t index) { return channelWriters_[index]; }  // index 0: Channel_1
  ChannelWriter* CombinedFile() { return paths_.combined ? &combinedWriter_ : nullptr; }  // null: none

  // True once a write to any of the files has failed (each writer remembers its own failure; this
  // asks them all, a few loads per file). Nothing more reaches such a file, so the caller stops
  // feeding the set and goes on to CloseAndFinalize, which reports the failure.
  bool WriteFailed() const;

  // Closes and finalises every channel file in ascending order, then the combined file. True when
  // every file holds every byte handed to it and its header describes them; false when a write,
  // close or header patch failed or the size cap dropped samples (each problem's message printed
  // once per file, a failure followed by the system's reason on a cause line). Each header
  // describes the bytes that actually reached the file.
  bool CloseAndFinalize();

 private:
  bool FinishFile(ChannelWriter& writer, const std::string& path) const;

  // The most sample bytes any one file may receive. AcceptFrames counts whole samples only, so a
  // file stops at the last whole sample below it.
  std::uint32_t maxDataBytes_;
  OutputPaths paths_;  // built once by OpenFiles, for the opening, the messages and the finalisation
  std::vector<ChannelWriter> channelWriters_;
  ChannelWriter combinedWriter_;
  std::uint32_t bytesPerSample_ = 0;
  // Sample bytes handed to each file so far, the same for every file. It never passes
  // maxDataBytes_, so it never wraps.
  std::uint32_t dataBytes_ = 0;
  bool cutShort_ = false;  // the cap has dropped samples; CloseAndFinalize warns for every file
};
