#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/stream_format.h"
#include "wav/channel_writer.h"

// The most sample bytes one WAV file can describe: riffSize = dataBytes + 36 must fit in 32 bits.
inline constexpr std::uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;

// Paths of the output files: `outputDir` + "/" + "Channel_<n>.wav" (n from 1) or "CombinedMono.wav".
// Nothing is normalised: "out/" gives "out//Channel_1.wav".
std::string ChannelFilePath(const std::string& outputDir, std::uint32_t channelNumber);
std::string CombinedFilePath(const std::string& outputDir);

// The output side of one run: the channel files, the optional combined mono file, their writers
// and byte counters.
class OutputFileSet {
 public:
  // `maxDataBytes` caps the sample bytes of each file (rounded down to whole samples, and never
  // above kMaxWavDataBytes); the tests lower it to exercise the cap without writing 4 GiB.
  explicit OutputFileSet(std::uint64_t maxDataBytes = kMaxWavDataBytes);

  // Opens the combined file first when it is wanted (writeCombinedMono and more than one channel),
  // then Channel_1 … Channel_<channelCount>, each with its open-time header. False after an open
  // failure: its message printed, every stream opened so far closed without finalising.
  bool OpenFiles(const std::string& outputDir, bool writeCombinedMono, const StreamFormat& format);

  // Closes and finalises every channel file in ascending order, then the combined file. True when
  // every file holds every byte handed to it and its header describes them; false when a write,
  // close or header patch failed or the size cap dropped samples (each problem's message printed
  // once per file). Each header describes the bytes that actually reached the file.
  bool CloseAndFinalize();

  // Writers and counters, as the splitter sees them. Entry i is channel i + 1.
  std::vector<ChannelWriter> channelWriters;
  ChannelWriter combinedStream;
  std::vector<std::uint32_t> channelBytes;
  std::uint32_t combinedBytes = 0;

  // The most sample bytes any one file may receive: the cap rounded down to whole samples of the
  // opened format. A counter never passes it, so it never wraps. Set by OpenFiles.
  std::uint32_t dataByteLimit = 0;
  // Set by the splitter when the cap made it drop samples meant for a file; CloseAndFinalize
  // prints the warning for each such file and reports the failure. Entry i is channel i + 1.
  std::vector<bool> channelDropped;
  bool combinedDropped = false;

 private:
  std::uint64_t maxDataBytes_;
  // Built once by OpenFiles, for the opening, the messages and the finalisation alike.
  std::vector<std::string> channelPaths_;
  std::string combinedPath_;
  bool combinedWanted_ = false;
  std::uint32_t bytesPerSample_ = 0;
};
