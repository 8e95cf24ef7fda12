// The run's stages, messages, release order and exit status, on a scripted decoding platform and
// real output files in a temporary directory.
#include "app/extraction_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/process.h"
#include "support/scripted_platform.h"
#include "support/wav_check.h"

namespace {

const std::string kTeardown = "Release(type:current), Release(type:requested), Release(reader), Shutdown";

struct RunOutcome {
  int status;
  std::string out;
  std::string err;
};

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    WriteFileBytes(input / "talk.m4a", "stands in for a media file");
    options.inputPath = input / "talk.m4a";
    options.outputDir = out.path();
  }

  RunOutcome Run() { return RunOn(platform); }

  RunOutcome RunOn(ScriptedPlatform& platform) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = ExtractionRun(options, platform);
    std::fflush(stdout);
    RunOutcome outcome{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    EXPECT_EQ(platform.misuses, 0) << platform.CallLog();
    EXPECT_EQ(platform.LiveObjects(), 0) << platform.CallLog();
    // The completion message is printed exactly when the status is 0.
    EXPECT_EQ(outcome.out.find("Audio extraction complete.") != std::string::npos, status == 0) << outcome.out;
    return outcome;
  }

  std::string Ends(std::size_t n) const {
    const std::string log = platform.CallLog();
    std::size_t at = log.size();
    for (std::size_t k = 0; k < n && at != std::string::npos && at > 0; ++k) at = log.rfind(", ", at - 1);
    return at == std::string::npos ? log : log.substr(at + 2);
  }

  std::vector<std::string> OutputFiles() {
    std::vector<std::string> names;
    const ProcessResult r = RunProcess({"ls", "-A", out.path()});
    for (std::size_t s = 0, e; s < r.out.size(); s = e + 1) {
      e = r.out.find('\n', s);
      names.push_back(r.out.substr(s, e - s));
    }
    return names;
  }

  TempDir input;
  TempDir out;
  ExtractionOptions options;
  ScriptedPlatform platform;
};

struct OpenFailure {
  const char* call;
  const char* message;
  const char* releasedAfter;  // the calls after the failing one, in order
};

class RunOpenFailureTest : public RunTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(RunOpenFailureTest, EndsWithTheReadersMessageAndReleasesInReverse) {
  platform.FailCall(GetParam().call);
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, std::string(GetParam().message) + "\n");
  EXPECT_EQ(r.out, "");
  const std::string log = platform.CallLog();
  const std::string after = log.substr(log.rfind(GetParam().call));
  EXPECT_EQ(after.substr(after.find(", ") == std::string::npos ? after.size() : after.find(", ") + 2),
            GetParam().releasedAfter);
  EXPECT_TRUE(OutputFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RunOpenFailureTest,
    ::testing::Values(
        OpenFailure{"Startup", "Failed to initialize Media Foundation.", ""},
        OpenFailure{"CreateSourceReader", "Failed to create source reader.", "Shutdown"},
        OpenFailure{"CreateMediaType", "Failed to create media type.", "Release(reader), Shutdown"},
        OpenFailure{"SetCurrentMediaType", "Failed to set media type.",
                    "Release(type:requested), Release(reader), Shutdown"},
        OpenFailure{"GetCurrentMediaType", "Failed to get current media type.",
                    "Release(type:requested), Release(reader), Shutdown"}));

TEST_F(RunTest, MissingInputTouchesNothing) {
  options.inputPath = input / "m\xC3\xBCssing.wav";
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, "Error: Input file does not exist: " + input / "m\xC3\xBCssing.wav\n");
  EXPECT_TRUE(platform.calls.empty());
}

struct FormatRejection {
  const char* name;
  std::uint32_t channels;
  std::uint32_t bits;
  const char* message;
};

class RunFormatRejectionTest : public RunTest, public ::testing::WithParamInterface<FormatRejection> {};

TEST_P(RunFormatRejectionTest, ClosesTheDecoderAndCreatesNoFile) {
  platform.currentTypeAttributes[MediaAttribute::NumChannels] = GetParam().channels;
  platform.currentTypeAttributes[MediaAttribute::BitsPerSample] = GetParam().bits;
  options.writeCombinedMono = true;
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, std::string(GetParam().message) + "\n");
  EXPECT_EQ(Ends(4), kTeardown);
  EXPECT_TRUE(OutputFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RunFormatRejectionTest,
    ::testing::Values(FormatRejection{"NoChannels", 0, 16, "Error: Audio has no channels."},
                      FormatRejection{"NoChannelsAndNoBits", 0, 0, "Error: Audio has no channels."},
                      FormatRejection{"NoBits", 2, 0, "Error: Unsupported sample size: 0 bits."},
                      FormatRejection{"FourBits", 2, 4, "Error: Unsupported sample size: 4 bits."},
                      FormatRejection{"SevenBits", 1, 7, "Error: Unsupported sample size: 7 bits."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, OutputOpenFailureClosesTheDecoder) {
  options.outputDir = out / "missing";
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, "Failed to open WAV file for channel 1: " + out / "missing/Channel_1.wav\n" + "  " +
                       out / "missing/Channel_1.wav: No such file or directory\n");
  EXPECT_EQ(Ends(4), kTeardown);
}

TEST_F(RunTest, EndOfStreamOnTheFirstRead) {
  options.writeCombinedMono = true;
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[Progress] Processing: 100%\r\nAudio extraction complete.\n");
  EXPECT_EQ(r.err, "");
  for (const char* name : {"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"}) {
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadToolWav(out / name, &wav, &why)) << why;
    EXPECT_EQ(wav.fileSize, 44u);
  }
}

TEST_F(RunTest, BuffersFlowThroughSplitProgressAndReturnInOrder) {
  options.writeCombinedMono = true;
  platform.duration = ScriptedPlatform::UInt64Duration(10'000'000);  // 1 s
  // 44100 frames per second of 4 bytes: 17640 bytes are 0.1 s, 10 % of the duration.
  const std::string tenth(17640, '\x01');
  platform.reads = {ScriptedRead::Sample(tenth), ScriptedRead::NoSample(), ScriptedRead::Sample(tenth),
                    ScriptedRead::EndOfStream()};
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[Progress] Processing: 10%\r[Progress] Processing: 20%\r[Progress] Processing: 100%\r"
            "\nAudio extraction complete.\n");
  // Reads, then finalising the files, then the decoder's teardown, last of all.
  EXPECT_EQ(Ends(4), kTeardown);
  const std::string log = platform.CallLog();
  EXPECT_NE(log.find("GetDuration, ClearProperty, ReadSample, ConvertToContiguousBuffer, Lock, Unlock, "
                     "Release(buffer), Release(sample), ReadSample, ReadSample"),
            std::string::npos)
      << log;
  WavFile left;
  WavFile mono;
  std::string why;
  ASSERT_TRUE(ReadToolWav(out / "Channel_1.wav", &left, &why)) << why;
  ASSERT_TRUE(ReadToolWav(out / "CombinedMono.wav", &mono, &why)) << why;
  EXPECT_EQ(left.dataSize, 17640u);
  EXPECT_EQ(mono.dataSize, 17640u);
}

TEST_F(RunTest, ReadFailureMidStreamKeepsTheFilesButFailsTheRun) {
  platform.reads = {ScriptedRead::Sample(std::string("\x34\x12\xFE\xFF\xFD\xFF\x00\x00", 8)), ScriptedRead::Fail()};
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, "Failed to read sample.\n");
  // No line at 100 and no completion message after the failure.
  EXPECT_EQ(r.out.find("100%"), std::string::npos);
  EXPECT_EQ(r.out.find("complete"), std::string::npos);
  EXPECT_EQ(Ends(4), kTeardown);
  WavFile left;
  WavFile right;
  std::string why;
  ASSERT_TRUE(ReadToolWav(out / "Channel_1.wav", &left, &why)) << why;
  ASSERT_TRUE(ReadToolWav(out / "Channel_2.wav", &right, &why)) << why;
  EXPECT_EQ(left.data, std::string("\x34\x12\xFD\xFF", 4));
  EXPECT_EQ(right.data, std::string("\xFE\xFF\x00\x00", 4));
}

// Failing each platform call of a whole run in turn: whatever fails, every object is released
// exactly once, the platform is shut down exactly when it was started, the status is 0 or -1, and
// the completion message goes with 0 alone (checked in Run).
TEST_F(RunTest, EveryPlatformFailureEndsCleanly) {
  auto script = [](ScriptedPlatform& p) {
    p.reads = {ScriptedRead::Sample("abcdabcd"), ScriptedRead::NoSample(), ScriptedRead::Sample("abcd"),
               ScriptedRead::EndOfStream()};
  };
  script(platform);
  ASSERT_EQ(Run().status, 0);
  const int failable = platform.FailableCalls();
  ASSERT_GT(failable, 10);
  for (int i = 1; i <= failable; ++i) {
    SCOPED_TRACE("failing call " + std::to_string(i));
    ScriptedPlatform failing;
    script(failing);
    failing.FailNthCall(i);
    const RunOutcome r = RunOn(failing);
    EXPECT_TRUE(r.status == 0 || r.status == -1);
    const bool started = failing.calls.size() > 1;  // only a failed Startup ends at the first call
    EXPECT_EQ(failing.calls.back() == "Shutdown", started) << failing.CallLog();
  }
}

}  // namespace
