#include "app/extraction_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/console.h"
#include "common/interrupt.h"
#include "decode/audio_stream_reader.h"
#include "decode/ffmpeg_decoder.h"
#include "processing/progress_reporter.h"
#include "processing/splitter_mixer.h"
#include "wav/output_file_set.h"

namespace {

// Opening an output file truncates it. When an existing output path is the input itself (the same
// file under any spelling: the same path, a symbolic or a hard link, or the file redirected to
// standard input), opening it would destroy the very file being decoded, so the run refuses before
// anything is opened. False after the message.
bool OutputsSpareTheInput(const struct stat& input, const OutputPaths& outputs) {
  auto isInput = [&](const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_dev != input.st_dev || st.st_ino != input.st_ino) return false;
    WriteErrorLine("Error: Output file is the input file: " + path);
    return true;
  };
  if (outputs.combined && isInput(*outputs.combined)) return false;
  for (const std::string& path : outputs.channels) {
    if (isInput(path)) return false;
  }
  return true;
}

}  // namespace

int ExtractionRun(const ExtractionOptions& options) {
  FfmpegDecoder decoder;
  return ExtractionRun(options, decoder);
}

int ExtractionRun(const ExtractionOptions& options, AudioDecoder& decoder, std::uint64_t rf64ThresholdBytes) {
  // An empty directory (an unset shell variable) would put the files into the root directory,
  // as "/Channel_1.wav" and so on.
  if (options.outputDir.empty()) {
    WriteErrorLine("Error: Output directory is empty.");
    return -1;
  }
  // Any existing file-system object passes, a directory included; the decoder judges the rest.
  // Standard input ("-") is always there; what it is still counts for the guard below, as a
  // regular file redirected in may be one of the outputs.
  struct stat input {};
  const bool fromStandardInput = options.inputPath == kStandardInputName;
  if (fromStandardInput ? fstat(STDIN_FILENO, &input) != 0 : stat(options.inputPath.c_str(), &input) != 0) {
    WriteErrorLine("Error: Input file does not exist: " + options.inputPath);
    return -1;
  }

  // Declared before the files, so that on every path the files are finalised or closed before
  // the reader releases the decoder.
  AudioStreamReader reader(decoder);
  if (!reader.Open(options.inputPath)) return -1;

  const StreamFormat format = reader.Format();
  if (format.channelCount == 0) {
    WriteErrorLine("Error: Audio has no channels.");
    return -1;
  }
  // Below 8 bits a sample has no whole byte, so no frame can be formed.
  if (format.bitsPerSample < 8) {
    WriteErrorLine("Error: Unsupported sample size: " + std::to_string(format.bitsPerSample) + " bits.");
    return -1;
  }
  if (!OutputsSpareTheInput(input, OutputFilePaths(options.outputDir, options.writeCombinedMono, format))) return -1;

  OutputFileSet files(rf64ThresholdBytes);
  if (!files.OpenFiles(options.outputDir, options.writeCombinedMono, format)) return -1;

  ProgressReporter progress(reader.ReadDuration());
  bool readFailed = false;
  for (;;) {
    // A stop request, or a file that takes nothing more: what is read from here on would be lost
    // work. The files are finalised below with everything handed to them so far.
    if (InterruptSignal() != 0 || files.WriteFailed()) break;
    PcmBuffer buffer;
    const ReadStatus status = reader.ReadNextBuffer(&buffer);
    if (status == ReadStatus::BufferReady) {
      SplitAndMix(buffer, format, files);
      progress.ReportBuffer(buffer.currentLength, format);
      reader.ReturnBuffer();
    } else if (status == ReadStatus::EndOfStream) {
      progress.ReportEndOfStream();
      break;
    } else {
      readFailed = true;  // the reader has printed its message
      break;
    }
  }

  // The files are finalised whatever ended the loop: after a failure they still hold, with honest
  // headers, every sample decoded until then. But the run only reports success when the whole
  // stream was read and every byte reached its file.
  const bool filesComplete = files.CloseAndFinalize();
  // Asked again here, so that a request that came during the finalisation is answered too.
  if (InterruptSignal() != 0) {
    WriteErrorLine("Error: Interrupted; the output files hold the audio decoded until then.");
    return -1;
  }
  if (readFailed || !filesComplete) return -1;

  WriteOutputLine("\nAudio extraction complete.");
  return 0;
}
