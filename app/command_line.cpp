/*
 * Answers the help and version requests and turns the rest of the command line into
 * ExtractionOptions. main calls AnswerInformationRequest first and ParseCommandLine only when it
 * returns false. The help text joins the shared usage line with kHelpDescription, and the version
 * text adds one line per FFmpeg library to the tool's own version.
 */
#include "app/command_line.h"

#include <string>
#include <string_view>

#include "common/console.h"
#include "decode/library_versions.h"

namespace {

// Kept within 80 columns.
constexpr const char* kHelpDescription = R"(

Splits the first audio stream of a media file into mono 16-bit WAV files, one
per channel, and optionally a mono down-mix of all channels.

Arguments:
  input_media_file  a file whose audio FFmpeg can decode: WAV, FLAC, MP3, AAC,
                    Ogg, or the audio of a video file (MP4, Matroska, AVI, ...);
                    - reads standard input (a file named - is ./-), which works
                    for every format that needs no seeking (not for an MP4 file
                    whose index is at its end, when it comes through a pipe)
  output_dir        an existing directory that receives the WAV files
  write_wav_files   exactly "true" or "1" also writes the mono down-mix;
                    anything else, or nothing, leaves it off

Output files in output_dir (files of these names are overwritten):
  Channel_1.wav ... Channel_N.wav  channel n of the source, at its own rate
  CombinedMono.wav                 the average of all channels, when asked for
                                   and the source has more than one channel

Exit status:
  0      every file was written and finalised
  255    anything else; files written before a failure in the middle are still
         valid WAV files holding every sample decoded up to it
  128+N  ended by signal N (130 for Ctrl-C) after finalising every file

Information, as the only argument:
  -h, --help  show this text and exit
  --version   show the version and the FFmpeg libraries in use, and exit)";

// QUILLORY_VERSION is joined to the literal before it at compile time, so it has to expand to a
// string literal. Each library then adds a line such as "name 1.2.3", built from its major, minor
// and micro numbers.
std::string VersionText() {
  std::string text = "quillory " QUILLORY_VERSION;
  for (const LibraryVersion& library : FfmpegLibraryVersions()) {
    text += "\n" + library.name + " " + std::to_string(library.major) + "." + std::to_string(library.minor) + "." +
            std::to_string(library.micro);
  }
  return text;
}

}  // namespace

bool AnswerInformationRequest(int argc, const char* const* argv) {
  if (argc != 2) return false;
  const std::string_view argument(argv[1]);
  if (argument == "--help" || argument == "-h") {
    // The raw string starts with a line break right after its opening parenthesis. The usage line
    // is therefore followed by an empty line before the argument list.
    WriteOutputLine(std::string(kUsageMessage) + kHelpDescription);
    return true;
  }
  if (argument == "--version") {
    WriteOutputLine(VersionText());
    return true;
  }
  return false;
}

bool ParseCommandLine(int argc, const char* const* argv, ExtractionOptions& options) {
  // With argc of 2, only an input path was given, so the usage line goes to standard error and
  // nothing is filled in.
  if (argc < 3) {
    WriteErrorLine(kUsageMessage);
    return false;
  }
  options.inputPath = argv[1];
  options.outputDir = argv[2];
  // Without a third argument the field is never assigned, so it keeps the value the caller gave
  // it: false for a fresh ExtractionOptions.
  if (argc >= 4) {
    const std::string_view flag(argv[3]);
    // The match is exact and case-sensitive, so "TRUE", "yes" or "1 " all leave the down-mix off.
    options.writeCombinedMono = flag == "true" || flag == "1";
  }
  return true;
}
