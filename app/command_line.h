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
    "Usage: Quillory.exe <input_media_file> <output_dir> [write_wav_files(true/false)]";

// Fills `options` from the argument list (argv[0] is the program's own path and is never
// read). With fewer than two arguments after it, prints the usage message on standard error,
// leaves `options` unchanged and returns false. The down-mix switch is on only for a third
// argument that is exactly "true" or "1"; arguments after the third are ignored.
bool ParseCommandLine(int argc, const char* const* argv, ExtractionOptions& options);
