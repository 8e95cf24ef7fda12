#include "app/extraction_run.h"

#include <sys/stat.h>

#include <string>

#include "common/console.h"
#include "common/wide_text.h"
#include "decode/audio_stream_reader.h"
#include "decode/ffmpeg_decoder.h"
#include "processing/progress_reporter.h"
#include "processing/splitter_mixer.h"
#include "wav/output_file_set.h"

namespace {

// Opening an output file truncates it. When an existing output path is the input itself (the same
// file under any spelling: the same path, a symbolic or a hard link), opening it would destroy the
// very file being decoded, so the run refuses before anything is opened. False after the message.
bool OutputsSpareTheInput(const struct stat& input, const ExtractionOptions& options, const StreamFormat& format) {
  auto isInput = [&](const std::u16string& path) {
    const std::string bytes = WideToUtf8(path);
    struct stat st {};
    if (stat(bytes.c_str(), &st) != 0 || st.st_dev != input.st_dev || st.st_ino != input.st_ino) return false;
    WriteErrorLine("Error: Output file is the input file: " + bytes);
    return true;
  };
  if (options.writeCombinedMono && format.channelCount > 1 && isInput(CombinedFilePath(options.outputDir))) {
    return false;
  }
  for (std::uint32_t n = 1; n <= format.channelCount; ++n) {
    if (isInput(ChannelFilePath(options.outputDir, n))) return false;
  }
  return true;
}

}  // namespace

int ExtractionRun(const ExtractionOptions& options) {
  FfmpegDecoder decoder;
  return ExtractionRun(options, decoder);
}

int ExtractionRun(const ExtractionOptions& options, AudioDecoder& decoder) {
  // Any existing file-system object passes, a directory included; the decoder judges the rest.
  const std::string inputBytes = WideToUtf8(options.inputPath);
  struct stat input {};
  if (stat(inputBytes.c_str(), &input) != 0) {
    WriteErrorLine("Error: Input file does not exist: " + inputBytes);
    return -1;
  }

  // Declared before the files, so that on every path the files are finalised or closed before
  // the reader releases the decoder.
  AudioStreamReader reader(decoder);
  if (!reader.Open(WideToUtf8(options.inputPath))) return -1;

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
  if (!OutputsSpareTheInput(input, options, format)) return -1;

  OutputFileSet files;
  if (!files.OpenFiles(options.outputDir, options.writeCombinedMono, format)) return -1;

  ProgressReporter progress(reader.ReadDuration());
  bool readFailed = false;
  for (;;) {
    PcmBuffer buffer;
    const ReadStatus status = reader.ReadNextBuffer(&buffer);
    if (status == ReadStatus::BufferReady) {
      SplitAndMix(buffer, format, options.writeCombinedMono, files);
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
  if (readFailed || !filesComplete) return -1;

  WriteOutputLine("\nAudio extraction complete.");
  return 0;
}
