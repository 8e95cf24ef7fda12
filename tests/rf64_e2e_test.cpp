// Output files past the 44-byte header's limit, end to end: whole runs whose files turn RF64 at a
// lowered threshold (in this process, on the real decoder), read back by SoX, FFmpeg and
// libsndfile; and one run of the built tool over the real limit, on a sparse input of more than
// 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/extraction_run.h"
#include "decode/ffmpeg_decoder.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/run_check.h"
#include "support/wav_check.h"
#include "wav/wav_header.h"

namespace {

const std::string kComplete = "\nAudio extraction complete.\n";

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The sample count that an independent reader takes from the header of `path`, as it prints it.
std::string SoxSampleCount(const std::string& path) { return Trimmed(RunProcess({"soxi", "-s", path}).out); }

std::string FfprobeSampleCount(const std::string& path) {
  return Trimmed(RunProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration_ts",
                             "-of", "default=noprint_wrappers=1:nokey=1", path})
                     .out);
}

std::string SndfileSampleCount(const std::string& path) {
  const std::string info = RunProcess({"sndfile-info", path}).out;
  const std::string key = "\nFrames      : ";
  const std::size_t at = info.find(key);
  return at == std::string::npos ? "" : info.substr(at + key.size(), info.find('\n', at + 1) - at - key.size());
}

// Every sample of `path` as SoX, FFmpeg and libsndfile decode it, 16-bit little-endian: "" when
// each of them gives exactly `samples`, otherwise which one differs and where.
std::string ReaderDifferences(const std::string& path, const std::string& samples) {
  TempDir scratch;
  const ProcessResult sox = RunProcess({"sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-"});
  const ProcessResult ffmpeg = RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-"});
  const ProcessResult sndfile = RunProcess({"sndfile-convert", "-pcm16", "-endian=little", path, scratch / "s.raw"});
  const std::pair<const char*, std::string> decodes[] = {
      {"sox", sox.exitStatus == 0 ? sox.out : "failed: " + sox.err},
      {"ffmpeg", ffmpeg.exitStatus == 0 ? ffmpeg.out : "failed: " + ffmpeg.err},
      {"sndfile", sndfile.exitStatus == 0 ? ReadFileBytes(scratch / "s.raw") : "failed: " + sndfile.out}};
  for (const auto& [reader, decoded] : decodes) {
    const std::string difference = FirstDifference(samples, decoded);
    if (!difference.empty()) return std::string(reader) + ": " + difference;
  }
  return "";
}

struct InProcessRun {
  int status;
  std::string out;
  std::string err;
};

ExtractionOptions WithDownMix(const std::string& input, const std::string& outDir) {
  ExtractionOptions options;
  options.inputPath = input;
  options.outputDir = outDir;
  options.writeCombinedMono = true;
  return options;
}

// The whole extraction in this process, on the real decoder, with the files turning RF64 once
// their data pass `rf64Threshold`.
InProcessRun RunWithThreshold(const std::string& input, const std::string& outDir, std::uint64_t rf64Threshold) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  FfmpegDecoder decoder;
  const int status = ExtractionRun(WithDownMix(input, outDir), decoder, rf64Threshold);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  return {status, out, testing::internal::GetCapturedStderr()};
}

std::string StereoWav() {
  auto args = ToneSource(2, 44100, 0.5, "stereo");
  args.insert(args.end(), {"-c:a", "pcm_s16le"});
  return MakeFixture("stereo.wav", args);
}

const char* const kOutputs[] = {"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"};

struct ThresholdCase {
  const char* name;
  std::int64_t thresholdBelowData;  // the threshold is each file's sample bytes minus this
  bool rf64;
};

class Rf64RunTest : public ::testing::TestWithParam<ThresholdCase> {};

// The stereo fixture gives each file 44,100 sample bytes. Files that pass the threshold are RF64
// and hold the independent decode exactly, which SoX, FFmpeg and libsndfile all read, counting
// every sample; files that reach it and no more are byte for byte those of a run at the real
// limit.
TEST_P(Rf64RunTest, FilesPastTheThresholdAreRf64WithEverySample) {
  const ThresholdCase& c = GetParam();
  constexpr std::uint64_t kDataBytes = 44100;
  TempDir out;
  const InProcessRun r = RunWithThreshold(StereoWav(), out.path(), kDataBytes - c.thresholdBelowData);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_GE(r.out.size(), kComplete.size());
  EXPECT_EQ(r.out.substr(r.out.size() - kComplete.size()), kComplete);
  EXPECT_EQ(SplitDifferences(StereoWav(), out.path(), 2, true), "");

  TempDir reference;
  ASSERT_EQ(RunWithThreshold(StereoWav(), reference.path(), kMaxWavDataBytes).status, 0);
  for (const char* name : kOutputs) {
    SCOPED_TRACE(name);
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadToolWav(out / name, &wav, &why)) << why;
    EXPECT_EQ(wav.rf64, c.rf64);
    EXPECT_EQ(wav.dataSize, kDataBytes);
    if (!c.rf64) {
      EXPECT_TRUE(ReadFileBytes(out / name) == ReadFileBytes(reference / name));
    }
  }
  // The files of a run share their layout: the readers are asked about one of them.
  WavFile wav;
  std::string why;
  ASSERT_TRUE(ReadToolWav(out / "Channel_2.wav", &wav, &why)) << why;
  EXPECT_EQ(SoxSampleCount(out / "Channel_2.wav"), "22050");
  EXPECT_EQ(FfprobeSampleCount(out / "Channel_2.wav"), "22050");
  EXPECT_EQ(SndfileSampleCount(out / "Channel_2.wav"), "22050");
  EXPECT_EQ(ReaderDifferences(out / "Channel_2.wav", wav.data), "");
}

INSTANTIATE_TEST_SUITE_P(Thresholds, Rf64RunTest,
                         ::testing::Values(
                             // Crossed early: most samples are written after the move.
                             ThresholdCase{"CrossedEarly", 24100, true},
                             // Crossed by the very last sample.
                             ThresholdCase{"CrossedByTheLastSample", 1, true},
                             ThresholdCase{"ReachedExactly", 0, false}),
                         [](const ::testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

// The move that turns the files RF64 finds no room (the file-size limit lets the 44-byte header
// and 35 more bytes through, the move needs 36): each file stays what it was before the move, an
// empty 44-byte WAV file, the failure is reported with its cause, and the run fails. A threshold
// of 0 makes the first buffer cross it, whatever the decoder's buffers hold.
TEST(Rf64Run, MoveWithoutRoomFailsTheRun) {
  TempDir out;
  const std::string input = StereoWav();
  const auto [status, err] = RunWithFileSizeLimit(44 + 35, [&] {
    if (!freopen("/dev/null", "w", stdout)) return 98;
    FfmpegDecoder decoder;
    return ExtractionRun(WithDownMix(input, out.path()), decoder, 0) & 0xFF;
  });
  EXPECT_EQ(status, 255);
  std::string messages;
  for (const char* name : kOutputs) {
    messages += "Failed to write WAV file: " + (out / name) + "\n  " + (out / name) + ": File too large\n";
  }
  EXPECT_EQ(err, messages);
  for (const char* name : kOutputs) {
    const WavHeader empty = BuildWavHeader({2, 44100, 16}, 0);
    EXPECT_EQ(ReadFileBytes(out / name), std::string(empty.begin(), empty.end())) << name;
  }
}

void PutLe(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// An RF64 header for mono 16-bit samples at 48 kHz, written out field by field.
std::string HandMadeRf64Header(std::uint64_t dataBytes) {
  std::string h = "RF64....WAVEds64....";
  h.resize(48);
  PutLe(h, 4, 0xFFFFFFFF, 4);
  PutLe(h, 16, 28, 4);
  PutLe(h, 20, dataBytes + 72, 8);
  PutLe(h, 28, dataBytes, 8);
  PutLe(h, 36, dataBytes / 2, 8);
  PutLe(h, 44, 0, 4);
  h += "fmt ";
  h.resize(72);
  PutLe(h, 52, 16, 4);
  PutLe(h, 56, 1, 2);          // PCM
  PutLe(h, 58, 1, 2);          // mono
  PutLe(h, 60, 48000, 4);      // rate
  PutLe(h, 64, 96000, 4);      // bytes per second
  PutLe(h, 68, 2, 2);          // block
  PutLe(h, 70, 16, 2);         // bits
  h += "data";
  h.resize(80);
  PutLe(h, 76, 0xFFFFFFFF, 4);
  return h;
}

// Compares two files in pieces, without holding either: "" when their bytes are equal.
std::string FileDifference(const std::string& expectedPath, const std::string& actualPath) {
  const int a = open(expectedPath.c_str(), O_RDONLY | O_CLOEXEC);
  const int b = open(actualPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::string result;
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  std::unique_ptr<char[]> x(new char[kPiece]);
  std::unique_ptr<char[]> y(new char[kPiece]);
  for (std::uint64_t offset = 0; result.empty();) {
    const ssize_t m = a < 0 ? -1 : pread(a, x.get(), kPiece, static_cast<off_t>(offset));
    const ssize_t n = b < 0 ? -1 : pread(b, y.get(), kPiece, static_cast<off_t>(offset));
    if (m < 0 || n < 0) {
      result = "cannot read at " + std::to_string(offset);
    } else if (m != n) {
      result = "lengths differ near " + std::to_string(offset + std::min(m, n));
    } else if (m == 0) {
      break;
    } else if (std::memcmp(x.get(), y.get(), static_cast<std::size_t>(m)) != 0) {
      std::size_t k = 0;
      while (x[k] == y[k]) ++k;
      result = "first difference at byte " + std::to_string(offset + k);
    }
    offset += static_cast<std::uint64_t>(m);
  }
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  return result;
}

// The real limit. The input is an RF64 file of 4,297,436,430 sample bytes (2,148,718,215 mono
// 16-bit samples, 12.4 hours at 48 kHz) whose data is a hole apart from a few marked stretches:
// at the start, around the 44-byte header's limit where the output turns RF64, at 4 GiB and at
// the end. It costs the disk almost nothing; the output costs its size. The output must be RF64
// with every sample: since the input's header describes the same format and length in the same
// layout, the channel file must equal the input byte for byte.
//
// It runs in both builds: the tool's work here is copying, which the sanitizers slow little.
TEST(Rf64RealLimit, SplitsMoreThan4GiBOfMonoIntoOneRf64File) {
  constexpr std::uint64_t kDataBytes = 0x100000000ull + 2 * 1234567;
  TempDir dir;
  struct statvfs fs {};
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  const std::uint64_t available = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  if (available < 2 * (kDataBytes + 80)) {
    GTEST_SKIP() << "needs " << 2 * (kDataBytes + 80) << " bytes free in " << dir.path() << ", has " << available;
  }

  const std::string input = dir / "long.wav";
  {
    const int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string header = HandMadeRf64Header(kDataBytes);
    ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(80 + kDataBytes)), 0);
    // Sample-byte offsets and lengths; the second stretch spans the crossing (kMaxWavDataBytes),
    // the third the 4 GiB mark of the file.
    const std::pair<std::uint64_t, std::size_t> marks[] = {
        {0, 4096}, {kMaxWavDataBytes - 150000, 300000}, {0x100000000ull - 80 - 2048, 4096}, {kDataBytes - 4096, 4096}};
    for (const auto& [at, length] : marks) {
      std::string bytes(length, '\0');
      for (std::size_t k = 0; k < length; ++k) bytes[k] = static_cast<char>((at + k) * 31 + (at + k) / 509 + 1);
      ASSERT_EQ(pwrite(fd, bytes.data(), length, static_cast<off_t>(80 + at)), static_cast<ssize_t>(length));
    }
    ASSERT_EQ(close(fd), 0);
  }

  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  RunOptions options;
  options.timeoutSeconds = 280;
  const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, input, dir / "out"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.compare(r.out.size() - kComplete.size(), kComplete.size(), kComplete), 0);
  EXPECT_EQ(ListDirectory(dir / "out"), std::vector<std::string>{"Channel_1.wav"});

  const std::string output = dir / "out/Channel_1.wav";
  EXPECT_EQ(FileDifference(input, output), "");
  // SoX is left out here: soxi counts an RF64 file's samples by reading them all, which takes
  // it most of a minute for this one.
  EXPECT_EQ(FfprobeSampleCount(output), "2148718215");
  EXPECT_EQ(SndfileSampleCount(output), "2148718215");
}

}  // namespace
