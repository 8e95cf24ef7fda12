#pragma once

#include <string>

#include "support/process.h"

// What every run of the tool must keep, whatever its input and whatever happens on the disk: it
// ended (was not killed for running too long, nor by a signal); its status is 0 or 255, and 0
// exactly when it printed the completion message; standard output holds only progress lines and
// that message; standard error holds only the tool's own messages, one per line (so no sanitizer
// report and no library chatter), each decoding failure followed by one cause line about the
// input; and every file in `outDir` is one of the tool's output names and a valid mono 16-bit PCM
// WAV file whose header describes exactly the bytes it holds.
// Returns "" when all of that holds, otherwise what broke.
std::string PromiseViolations(const ProcessResult& r, const std::string& inputPath, const std::string& outDir);

// "" when every channel file in `outDir` holds exactly that channel of the independent decode of
// `inputPath`, and CombinedMono.wav (when `combined`) the truncated average of all channels, each
// with a header that describes exactly its bytes; otherwise the first file that differs and how.
std::string SplitDifferences(const std::string& inputPath, const std::string& outDir, int channels, bool combined);

// The same against `pcm`, an independent decode made otherwise (from a pipe, say): interleaved
// 16-bit PCM of `channels` channels.
std::string SplitDifferencesFromPcm(const std::string& pcm, const std::string& outDir, int channels, bool combined);
