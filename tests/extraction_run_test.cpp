// The run's stages, messages, teardown and exit status, on a scripted decoder and real output
// files in a temporary directory.
#include "app/extraction_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/process.h"
#include "support/scripted_decoder.h"
#include "support/wav_check.h"

namespace {

using OpenStatus = AudioDecoder::OpenStatus;

// What a run leaves behind: the returned status and the captured standard output and standard
// error.
struct RunOutcome {
  int status;
  std::string out;
  std::string err;
};

class RunTest : public ::testing::Test {
 protected:
  // The input only has to exist for the run to reach the decoder (MissingInputTouchesNothing shows
  // that check comes first). Its bytes are no media, because the scripted decoder supplies the
  // format and the blocks.
  RunTest() {
    WriteFileBytes(inputPath, "stands in for a media file");
    options.inputPath = inputPath;
    options.outputDir = out.path();
  }

  RunOutcome Run() { return RunOn(decoder); }

  RunOutcome RunOn(ScriptedDecoder& d) {
    // Both streams are captured around the run, and stdout is flushed before the capture is
    // collected so that buffered progress text is not missed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = ExtractionRun(options, d);
    std::fflush(stdout);
    RunOutcome outcome{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    // Whatever the outcome, every run must use the decoder without misuse and leave it closed;
    // CallLog shows the call order when either check fails.
    EXPECT_EQ(d.misuses, 0) << d.CallLog();
    EXPECT_FALSE(d.IsOpen()) << "the decoder was never closed: " << d.CallLog();
    // The completion message is printed exactly when the status is 0.
    EXPECT_EQ(outcome.out.find("Audio extraction complete.") != std::string::npos, status == 0) << outcome.out;
    return outcome;
  }

  std::vector<std::string> OutputFiles() const { return ListDirectory(out.path()); }

  // Members are initialised in declaration order, so input must come before inputPath, which is
  // built from it; the constructor body then uses inputPath and out.
  TempDir input;
  TempDir out;
  const std::string inputPath = input / "talk.m4a";
  ExtractionOptions options;
  ScriptedDecoder decoder;
};

TEST_F(RunTest, MissingInputTouchesNothing) {
  options.inputPath = input / "m\xC3\xBCssing.wav";
  const RunOutcome r = Run();
  // The existence check happens before any decoder call, so the decoder's call list stays empty.
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, "Error: Input file does not exist: " + input / "m\xC3\xBCssing.wav\n");
  EXPECT_TRUE(decoder.calls.empty());
}

// A format the run must refuse: the channel count and bits per sample the decoder reports, and the
// expected error.
struct FormatRejection {
  const char* name;
  std::uint32_t channels;
  std::uint32_t bits;
  const char* message;
};

class RunFormatRejectionTest : public RunTest, public ::testing::WithParamInterface<FormatRejection> {};

TEST_P(RunFormatRejectionTest, ClosesTheDecoderAndCreatesNoFile) {
  // The combined file is asked for so that the check proves no file of any kind appears. The
  // NoChannelsAndNoBits case shows the channel count is checked before the sample size.
  decoder.format = {GetParam().channels, 44100, GetParam().bits};
  options.writeCombinedMono = true;
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, std::string(GetParam().message) + "\n");
  // The decoder was opened before the format was read, so a refusal must still end with Close.
  EXPECT_EQ(decoder.calls.back(), "Close");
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

// The missing directory makes Channel_1.wav fail to open after the decoder is already open; the
// message gives the path, then the system's reason indented by two spaces.
TEST_F(RunTest, OutputOpenFailureClosesTheDecoder) {
  options.outputDir = out / "missing";
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, -1);
  const std::string path = out / "missing/Channel_1.wav";
  EXPECT_EQ(r.err, "Failed to open WAV file for channel 1: " + path + "\n  " + path + ": No such file or directory\n");
  EXPECT_EQ(decoder.calls.back(), "Close");
}

// With no blocks scripted, the first read ends the stream. The result is a single progress line at
// 100 and three files of 44 bytes each, header only.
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

// Checks, at the moment the decoder is closed, that every output file is already finalised: its
// header describes `dataBytes` of samples.
void ExpectFinalisedWhenClosed(ScriptedDecoder& decoder, const std::vector<std::string>& paths,
                               std::uint32_t dataBytes) {
  // The check runs inside the decoder's Close, so it proves every file was finalised before the
  // decoder closes. paths and dataBytes are captured by value because the hook runs after this
  // function returns.
  decoder.onClose = [paths, dataBytes] {
    for (const std::string& path : paths) {
      WavFile wav;
      std::string why;
      EXPECT_TRUE(ReadToolWav(path, &wav, &why)) << path << " is not finalised when the decoder closes: " << why;
      EXPECT_EQ(wav.dataSize, dataBytes) << path;
    }
  };
}

TEST_F(RunTest, BuffersFlowThroughSplitAndProgressBeforeTheDecoderCloses) {
  options.writeCombinedMono = true;
  // A duration of 1.0 s makes progress the bytes read divided by 4 * 44100.
  decoder.durationSeconds = 1.0;
  // 44100 frames per second of 4 bytes: 17640 bytes are 0.1 s, 10 % of the duration.
  const std::string tenth(17640, '\x01');
  // The empty block still prints a progress line at the unchanged 10 %, so the console reads 10,
  // 10, 20, and then 100 once the stream ends.
  decoder.blocks = {ScriptedBlock::Data(tenth), ScriptedBlock::Data(""), ScriptedBlock::Data(tenth)};
  // Each file gets half of each block's bytes, twice.
  ExpectFinalisedWhenClosed(decoder, {out / "Channel_1.wav", out / "Channel_2.wav", out / "CombinedMono.wav"}, 17640);
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[Progress] Processing: 10%\r[Progress] Processing: 10%\r[Progress] Processing: 20%\r"
            "[Progress] Processing: 100%\r\nAudio extraction complete.\n");
  // One NextBlock per scripted block plus a fourth that reports the end, between the format
  // queries and the final Close.
  EXPECT_EQ(decoder.CallLog(), "Open(" + inputPath + "), Format, DurationSeconds, NextBlock, NextBlock, NextBlock, "
                               "NextBlock, Close");
}

TEST_F(RunTest, ReadFailureMidStreamKeepsTheFilesButFailsTheRun) {
  // Two interleaved stereo frames: Channel_1 gets bytes 0-1 and 4-5, and Channel_2 gets bytes 2-3
  // and 6-7. The second scripted block fails the read.
  decoder.blocks = {ScriptedBlock::Data(std::string("\x34\x12\xFE\xFF\xFD\xFF\x00\x00", 8)),
                    ScriptedBlock::Failure("Input/output error")};
  // Even on a failed run, both files must already hold their 4 data bytes in a finalised header
  // when the decoder closes.
  ExpectFinalisedWhenClosed(decoder, {out / "Channel_1.wav", out / "Channel_2.wav"}, 4);
  const RunOutcome r = Run();
  EXPECT_EQ(r.status, -1);
  // The reader's sentence comes first, then the input path and the decoder's reason indented by
  // two spaces.
  EXPECT_EQ(r.err, "Failed to read sample.\n  " + inputPath + ": Input/output error\n");
  // No line at 100 and no completion message after the failure.
  EXPECT_EQ(r.out.find("100%"), std::string::npos);
  WavFile left;
  WavFile right;
  std::string why;
  ASSERT_TRUE(ReadToolWav(out / "Channel_1.wav", &left, &why)) << why;
  ASSERT_TRUE(ReadToolWav(out / "Channel_2.wav", &right, &why)) << why;
  EXPECT_EQ(left.data, std::string("\x34\x12\xFD\xFF", 4));
  EXPECT_EQ(right.data, std::string("\xFE\xFF\x00\x00", 4));
}

// Every failure the decoder can report, at every point of a whole run: Open failing either way,
// and each read failing in turn. Whatever fails, the run prints the reader's sentence and one
// cause line, the status is -1, the decoder is closed exactly when it was opened (checked in
// RunOn), no file exists after a failed Open, and every file left is a finalised WAV file.
TEST_F(RunTest, EveryDecoderFailureEndsCleanly) {
  // Two good blocks; the loop below inserts a failure into this list at each possible position.
  const std::vector<ScriptedBlock> clean = {ScriptedBlock::Data("abcdabcd"), ScriptedBlock::Data("abcd")};
  struct Failure {
    std::string label;
    AudioDecoder::OpenResult open;
    std::size_t failingRead;  // 0: none
  };
  std::vector<Failure> failures = {
      {"open: cannot read", ScriptedDecoder::OpenFails(OpenStatus::CannotRead, "Invalid data"), 0},
      {"open: no usable audio", ScriptedDecoder::OpenFails(OpenStatus::NoUsableAudio, "no audio stream"), 0}};
  // read runs from 1 to 3, so the failure comes before the first block, between the two, and after
  // the last, where the end of stream would have been.
  for (std::size_t read = 1; read <= clean.size() + 1; ++read) {
    failures.push_back({"read " + std::to_string(read), {}, read});
  }
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.label);
    TempDir dir;
    options.outputDir = dir.path();
    // Each case gets a fresh decoder and directory, so calls, open state and files from one case
    // cannot show up in the next.
    ScriptedDecoder failing;
    failing.openResult = f.open;
    failing.blocks = clean;
    if (f.failingRead > 0) {
      // The failure goes at index failingRead - 1; read 3, for example, inserts at index 2, the
      // end of the two-block list.
      failing.blocks.insert(failing.blocks.begin() + static_cast<long>(f.failingRead - 1),
                            ScriptedBlock::Failure("Input/output error"));
    }
    const RunOutcome r = RunOn(failing);
    EXPECT_EQ(r.status, -1);
    // Open failures and read failures have different sentences, so only the message's shape is
    // checked: it starts with "Failed to " and has a cause line naming the input.
    ASSERT_EQ(r.err.compare(0, 10, "Failed to "), 0) << r.err;
    EXPECT_NE(r.err.find("\n  " + inputPath + ": "), std::string::npos) << r.err;
    const std::vector<std::string> files = ListDirectory(dir.path());
    // A failed Open leaves no file. A failed read leaves exactly the two channel files, each still
    // a readable WAV.
    if (f.failingRead == 0) {
      EXPECT_TRUE(files.empty());
      continue;
    }
    EXPECT_EQ(files, (std::vector<std::string>{"Channel_1.wav", "Channel_2.wav"}));
    for (const char* name : {"Channel_1.wav", "Channel_2.wav"}) {
      WavFile wav;
      std::string why;
      EXPECT_TRUE(ReadToolWav(dir / name, &wav, &why)) << name << ": " << why;
    }
  }
}

}  // namespace
