#pragma once

#include <string>

// The parsed command line, read-only once ParseCommandLine has returned true. The paths are
// UTF-16 strings holding exactly the text of arguments 1 and 2 (see common/wide_text.h for how
// names that are not valid UTF-8 are carried).
struct ExtractionOptions {
  std::u16string inputPath;
  std::u16string outputDir;
  bool writeCombinedMono = false;
};

inline constexpr const char* kUsageMessage =
    "Usage: Quillory.exe <input_media_file> <output_dir> [write_wav_files(true/false)]";

// Fills `options` from the UTF-8 argument list (argv[0] is the program's own path and is never
// read). With fewer than two arguments after it, prints the usage message on standard error,
// leaves `options` unchanged and returns false. The down-mix switch is on only for a third
// argument that is exactly "true" or "1"; arguments after the third are ignored.
bool ParseCommandLine(int argc, const char* const* argv, ExtractionOptions& options);
