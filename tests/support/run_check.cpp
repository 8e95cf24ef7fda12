/*
 * Checks a finished run of the tool against the rules its header sets out, and compares its output
 * files with an independent decode. PromiseViolations looks first at the exit status and standard
 * output, then walks standard error line by line, then opens every file in the output directory.
 * Before a stderr line is matched, the input path and output directory in it become %IN% and
 * %OUT%, so the fixed patterns in IsToolMessage and CausePrefixAfter can match it. Each check
 * returns a description of what broke, or "" when nothing did.
 */
#include "support/run_check.h"

#include <cctype>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/wav_check.h"

namespace {

// The leading newline follows the carriage return that ends the last progress line, so a completed
// run's output ends "...%\r\nAudio extraction complete.\n".
const std::string kCompletion = "\nAudio extraction complete.\n";

// Searching resumes after the inserted value, so a value that holds the key is not replaced again.
// An empty key returns at once, since find("") would match at the same place forever.
std::string Replace(std::string text, const std::string& key, const std::string& value) {
  if (key.empty()) return text;
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) {
    text.replace(at, key.size(), value);
  }
  return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// At least one digit, digits only, and no leading zero: "12" passes, while "0" and "012" fail.
// Callers that accept zero test for "0" themselves.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text[0] != '0';
}

// Seconds with one decimal: "0.0", "12.3".
bool IsTenths(const std::string& text) {
  // Exactly one digit after the point and at least one before it: "12.3" passes, while "12.", ".5"
  // and "1.23" fail.
  const std::size_t point = text.find('.');
  if (point == std::string::npos || point == 0 || point + 2 != text.size()) return false;
  const std::string whole = text.substr(0, point);
  return (whole == "0" || IsNumber(whole)) && std::isdigit(static_cast<unsigned char>(text.back()));
}

// "Warning: The input ended after <tenths> s of its stated <tenths> s; it may be cut short."
bool IsEarlyEndWarning(const std::string& line) {
  const std::string head = "Warning: The input ended after ";
  const std::string middle = " s of its stated ";
  const std::string tail = " s; it may be cut short.";
  // The size check keeps head and tail from overlapping, so the span cut out between them is never
  // negative.
  if (!StartsWith(line, head) || line.size() < head.size() + tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string numbers = line.substr(head.size(), line.size() - head.size() - tail.size());
  const std::size_t split = numbers.find(middle);
  return split != std::string::npos && IsTenths(numbers.substr(0, split)) &&
         IsTenths(numbers.substr(split + middle.size()));
}

// "Channel_<n>.wav" (n from 1) or "CombinedMono.wav".
bool IsOutputName(const std::string& name) {
  if (name == "CombinedMono.wav") return true;
  const std::string prefix = "Channel_";
  const std::string suffix = ".wav";
  // The strict length test leaves at least one character for the number. "Channel_0.wav" and
  // "Channel_01.wav" fail through IsNumber.
  return name.size() > prefix.size() + suffix.size() && StartsWith(name, prefix) &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         IsNumber(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// Every message the tool can print, with the input path and the output directory that it names
// already replaced by %IN% and %OUT%.
bool IsToolMessage(const std::string& line) {
  static const char* const kFixed[] = {
      "Error: Input file does not exist: %IN%",
      "Failed to create source reader.",
      "Failed to set media type.",
      "Failed to read sample.",
      "Warning: Skipped damaged audio data.",
      "Error: Audio has no channels.",
      "Failed to open combined mono WAV file: %OUT%/CombinedMono.wav",
      "Error: Interrupted; the output files hold the audio decoded until then."};
  for (const char* fixed : kFixed) {
    if (line == fixed) return true;
  }
  // A format-change warning is accepted with any ending.
  if (StartsWith(line, "Warning: Audio format changes at ") || IsEarlyEndWarning(line)) return true;
  const std::string clipped = " samples were clipped to the 16-bit range.";
  if (StartsWith(line, "Warning: ") && line.size() > clipped.size() &&
      line.compare(line.size() - clipped.size(), clipped.size(), clipped) == 0) {
    // 9 is the length of "Warning: ". For "Warning: 42 samples were clipped to the 16-bit range."
    // the span checked is "42".
    return IsNumber(line.substr(9, line.size() - clipped.size() - 9));
  }
  const std::string sampleSize = "Error: Unsupported sample size: ";
  // 6 is the length of " bits.". A bit count of "0" is allowed explicitly because IsNumber rejects
  // it.
  if (StartsWith(line, sampleSize) && line.size() > sampleSize.size() + 6 &&
      line.compare(line.size() - 6, 6, " bits.") == 0) {
    const std::string bits = line.substr(sampleSize.size(), line.size() - sampleSize.size() - 6);
    return bits == "0" || IsNumber(bits);
  }
  const std::string channel = "Failed to open WAV file for channel ";
  if (StartsWith(line, channel)) {
    const std::size_t colon = line.find(": ", channel.size());
    if (colon == std::string::npos) return false;
    const std::string n = line.substr(channel.size(), colon - channel.size());
    // The number in the text must equal the one in the file name: "...channel 3:
    // %OUT%/Channel_3.wav" passes, and "...channel 3: %OUT%/Channel_4.wav" fails.
    return IsNumber(n) && line.substr(colon + 2) == "%OUT%/Channel_" + n + ".wav";
  }
  static const char* const kAboutAFile[] = {
      "Error: Output file is the input file: ", "Failed to open WAV file to update header: ",
      "Failed to write WAV file: "};
  for (const char* prefix : kAboutAFile) {
    const std::string file = std::string(prefix) + "%OUT%/";
    // Only the first matching prefix decides. What follows "%OUT%/" must be a tool output name
    // lying directly in the output directory.
    if (StartsWith(line, file)) return IsOutputName(line.substr(file.size()));
  }
  return false;
}

// The failures that are followed by a cause line, "  <path>: <reason>": a decoding failure names
// the input, a failure about one output file names that file. Returns that line's start for `line`
// (input path as %IN%, output directory as %OUT%), or "" when `line` is no such failure.
std::string CausePrefixAfter(const std::string& line) {
  if (line == "Failed to create source reader." || line == "Failed to set media type." ||
      line == "Failed to read sample.") {
    return "  %IN%: ";
  }
  static const char* const kFailures[] = {"Failed to open combined mono WAV file: ", "Failed to open WAV file for channel ",
                                          "Failed to write WAV file: ", "Failed to open WAV file to update header: "};
  for (const char* failure : kFailures) {
    if (!StartsWith(line, failure)) continue;
    // The cause prefix runs from "%OUT%/" to the end of the line. For "Failed to write WAV file:
    // %OUT%/Channel_2.wav" the next line must start "  %OUT%/Channel_2.wav: ". With no "%OUT%/" in
    // the line, no cause line is required.
    const std::size_t path = line.find("%OUT%/");
    return path == std::string::npos ? "" : "  " + line.substr(path) + ": ";
  }
  return "";
}

// Progress lines, each "[Progress] Processing: <number>%" ended by a carriage return.
bool IsProgressText(const std::string& text) {
  const std::string prefix = "[Progress] Processing: ";
  // Empty text passes. Text after the last carriage return fails. After the prefix only digits,
  // '.', 'e', '+' and '-' may come before the single closing '%', and at least one of them must be
  // there.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\r', start);
    if (end == std::string::npos) return false;
    const std::string line = text.substr(start, end - start);
    if (!StartsWith(line, prefix) || line.size() < prefix.size() + 2 || line.back() != '%' ||
        line.find_first_not_of("0123456789.e+-", prefix.size()) != line.size() - 1) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::string WavViolation(const std::string& path) {
  WavFile wav;
  std::string why;
  // ReadToolWav's own complaint is passed on with the path in front of it.
  if (!ReadToolWav(path, &wav, &why)) return path + ": " + why;
  // A mono 16-bit PCM header: format 1, one channel, 2-byte frames, a byte rate of twice the
  // sample rate, and a whole number of samples.
  if (wav.audioFormat != 1 || wav.channels != 1 || wav.bitsPerSample != 16 || wav.blockAlign != 2 ||
      wav.byteRate != wav.sampleRate * 2 || wav.dataSize % 2 != 0) {
    return path + ": not a mono 16-bit PCM header (channels " + std::to_string(wav.channels) + ", bits " +
           std::to_string(wav.bitsPerSample) + ", rate " + std::to_string(wav.sampleRate) + ", data " +
           std::to_string(wav.dataSize) + ")";
  }
  return "";
}

}  // namespace

std::string PromiseViolations(const ProcessResult& r, const std::string& inputPath, const std::string& outDir) {
  std::vector<std::string> problems;
  if (r.timedOut) problems.push_back("did not end in time");
  // 255 is the only failing status accepted besides 0.
  if (r.exitStatus != 0 && r.exitStatus != 255) problems.push_back("exit status " + std::to_string(r.exitStatus));

  const bool completed = r.out.size() >= kCompletion.size() &&
                         r.out.compare(r.out.size() - kCompletion.size(), kCompletion.size(), kCompletion) == 0;
  if (r.exitStatus == 0 && !completed) problems.push_back("status 0 without the completion message");
  // The message is searched for anywhere, so that a partial completion after a failure is caught
  // too.
  if (r.exitStatus != 0 && r.out.find("Audio extraction complete.") != std::string::npos) {
    problems.push_back("completion message with status " + std::to_string(r.exitStatus));
  }
  // The completion message is cut off only when it ends the output. Anything else must be progress
  // lines alone.
  if (!IsProgressText(completed ? r.out.substr(0, r.out.size() - kCompletion.size()) : r.out)) {
    problems.push_back("standard output holds more than progress lines: " + r.out.substr(0, 200));
  }

  if (!r.err.empty() && r.err.back() != '\n') problems.push_back("standard error does not end a line");
  std::string causeDue;  // the start of the cause line that must come next, if any
  for (std::size_t start = 0; start < r.err.size();) {
    std::size_t end = r.err.find('\n', start);
    if (end == std::string::npos) end = r.err.size();
    std::string line = r.err.substr(start, end - start);
    // 4 counts the two leading spaces and ": ". The input path is replaced only here and in the
    // missing-input message, not across the whole line.
    if (StartsWith(line, "  " + inputPath + ": ")) line = "  %IN%: " + line.substr(inputPath.size() + 4);
    line = Replace(Replace(line, outDir, "%OUT%"), "Error: Input file does not exist: " + inputPath,
                   "Error: Input file does not exist: %IN%");
    if (!causeDue.empty()) {
      // A cause line needs its prefix and a reason after it, so a bare prefix does not count.
      if (!StartsWith(line, causeDue) || line.size() == causeDue.size()) {
        problems.push_back("no cause line after a failure, but: " + line.substr(0, 300));
        // Only the first stray line is reported, since what comes after it can no longer be
        // matched in order.
        break;
      }
      causeDue.clear();
    } else if (!IsToolMessage(line)) {
      problems.push_back("not a message of the tool's: " + line.substr(0, 300));
      break;
    } else {
      causeDue = CausePrefixAfter(line);
    }
    start = end + 1;
  }
  // A failure on the last line leaves its cause line still due.
  if (!causeDue.empty()) problems.push_back("no cause line after the last failure");

  // ListDirectory gives an empty list for a directory it cannot read, so a missing output
  // directory adds no problem here.
  for (const std::string& name : ListDirectory(outDir)) {
    if (!IsOutputName(name)) {
      problems.push_back("unexpected file in the output directory: " + name);
      continue;
    }
    const std::string why = WavViolation(outDir + "/" + name);
    if (!why.empty()) problems.push_back(why);
  }

  std::string all;
  for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
  return all;
}

std::string SplitDifferences(const std::string& inputPath, const std::string& outDir, int channels, bool combined) {
  const std::string pcm = ReferenceDecodeS16(inputPath);
  // An empty reference would make every expected file empty, so it is reported instead of being
  // compared.
  if (pcm.empty()) return "the independent decode of " + inputPath + " is empty";
  return SplitDifferencesFromPcm(pcm, outDir, channels, combined);
}

std::string SplitDifferencesFromPcm(const std::string& pcm, const std::string& outDir, int channels, bool combined) {
  std::vector<std::pair<std::string, std::string>> expected;
  // File names count from 1 while channel indexes count from 0: channel 0 is expected in
  // Channel_1.wav.
  for (int c = 0; c < channels; ++c) {
    expected.emplace_back("Channel_" + std::to_string(c + 1) + ".wav", ChannelOf(pcm, channels, c));
  }
  if (combined) expected.emplace_back("CombinedMono.wav", TruncatedAverage(pcm, channels));
  // Files are checked in channel order and then the combined file, and the first difference is
  // returned.
  for (const auto& [name, samples] : expected) {
    WavFile wav;
    std::string why;
    if (!ReadToolWav(outDir + "/" + name, &wav, &why)) return name + ": " + why;
    const std::string difference = FirstDifference(samples, wav.data);
    if (!difference.empty()) return name + ": " + difference;
  }
  return "";
}
