#pragma once

#include <string>

// The parsed command line, read-only once ParseCommandLine has returned true. The paths hold
// exactly the bytes of arguments 1 and 2: a Linux file name is a byte string and need not be
// valid UTF-8, so nothing is converted or checked on the way to the system calls that use it.
struct ExtractionOptions {
  std::string inputPath;
  std::string outputDir;
  bool writeCombinedMono = false;
};

inline constexpr const char* kUsageMessage =
    "Usage: quillory <input_media_file> <output_dir> [write_wav_files(true/false)]";

// With `--help` or `-h` as the only argument, writes the help text (the usage line, the
// arguments, the output files and the exit status) to standard output; with `--version` alone,
// `quillory <version>` and the versions of the FFmpeg libraries it runs on. True when it answered
// so (the process then ends with 0), false for every other command line, which is left to
// ParseCommandLine: an input file really named `--help` is split when an output directory follows.
bool AnswerInformationRequest(int argc, const char* const* argv);

// Fills `options` from the argument list (argv[0] is the program's own path and is never
// read). With fewer than two arguments after it, prints the usage message on standard error,
// leaves `options` unchanged and returns false. The down-mix switch is on only for a third
// argument that is exactly "true" or "1"; arguments after the third are ignored.
bool ParseCommandLine(int argc, const char* const* argv, ExtractionOptions& options);
