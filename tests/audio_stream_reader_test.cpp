// The reader's messages, cause lines and calling order, on a scripted decoder.
#include "decode/audio_stream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_decoder.h"

namespace {

using Calls = std::vector<std::string>;
using OpenStatus = AudioDecoder::OpenStatus;

// Copies the lent bytes into a string so they survive ReturnBuffer. The length comes from
// currentLength, so a block of length 0 gives "".
std::string Bytes(const PcmBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.currentLength); }

TEST(AudioStreamReaderTest, OpensWithTheExactPathAndReportsTheDecodersFormat) {
  ScriptedDecoder decoder;
  // In the order the EXPECTs below read them: channel count, sample rate, bits per sample.
  decoder.format = {6, 48000, 16};
  decoder.durationSeconds = 2.5;
  {
    AudioStreamReader reader(decoder);
    ::testing::internal::CaptureStderr();
    // An accented name and a byte that is not UTF-8 reach the decoder as they are.
    ASSERT_TRUE(reader.Open("dir/caf\xc3\xa9 \xff.mp4"));
    // A successful Open prints nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(reader.Format().channelCount, 6u);
    EXPECT_EQ(reader.Format().sampleRate, 48000u);
    EXPECT_EQ(reader.Format().bitsPerSample, 16u);
    EXPECT_EQ(reader.ReadDuration(), 2.5);
    reader.Close();
    reader.Close();  // a second Close does nothing, and neither does the destructor after it
  }
  // Format() is read three times above, yet the decoder's Format appears only once in the exact
  // call list, so the reader keeps the format it got at Open. Close also appears once despite two
  // Close calls and the destructor.
  EXPECT_EQ(decoder.calls, (Calls{"Open(dir/caf\xc3\xa9 \xff.mp4)", "Format", "DurationSeconds", "Close"}));
  EXPECT_EQ(decoder.misuses, 0);
}

// One scripted Open failure. `name` labels the instantiation, and `expectedError` is the whole of
// standard error, cause line included.
struct OpenFailure {
  const char* name;
  OpenStatus status;
  const char* path;
  const char* reason;
  const char* expectedError;
};

class OpenFailureTest : public ::testing::TestWithParam<OpenFailure> {};

// Each failure the decoder can report prints its fixed sentence, then the input and the reason.
// The decoder has released everything by itself, so it is not closed.
TEST_P(OpenFailureTest, PrintsItsSentenceAndTheCause) {
  const OpenFailure& c = GetParam();
  ScriptedDecoder decoder;
  // Makes the scripted decoder's Open return `status` with `reason` as its cause.
  decoder.openResult = ScriptedDecoder::OpenFails(c.status, c.reason);
  {
    AudioStreamReader reader(decoder);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.Open(c.path));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expectedError);
  }
  // Open is the only call. Neither Format nor Close follows a failed Open.
  EXPECT_EQ(decoder.calls, Calls{"Open(" + std::string(c.path) + ")"});
  EXPECT_EQ(decoder.misuses, 0);
}

// Each status has its own sentence: CannotRead gives "Failed to create source reader." and
// NoUsableAudio gives "Failed to set media type.". The cause line is two spaces, the path exactly
// as given (even bytes that are not UTF-8), a colon and the reason.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"NoMedia", OpenStatus::CannotRead, "notes.txt", "Invalid data found when processing input",
                    "Failed to create source reader.\n  notes.txt: Invalid data found when processing input\n"},
        OpenFailure{"Playlist", OpenStatus::CannotRead, "dir/list.m3u8",
                    "a playlist refers to other files, which are not opened",
                    "Failed to create source reader.\n"
                    "  dir/list.m3u8: a playlist refers to other files, which are not opened\n"},
        OpenFailure{"NoAudioStream", OpenStatus::NoUsableAudio, "caf\xc3\xa9 \xff.mp4", "no audio stream",
                    "Failed to set media type.\n  caf\xc3\xa9 \xff.mp4: no audio stream\n"},
        OpenFailure{"NothingDecodes", OpenStatus::NoUsableAudio, "in.aac",
                    "no audio could be decoded: Invalid data found when processing input",
                    "Failed to set media type.\n"
                    "  in.aac: no audio could be decoded: Invalid data found when processing input\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioStreamReaderTest, LendsEveryBlockUntilTheEnd) {
  ScriptedDecoder decoder;
  // The empty block sits between two data blocks, so a 0-length buffer cannot be mistaken for the
  // end of the stream.
  decoder.blocks = {ScriptedBlock::Data("abcd"), ScriptedBlock::Data(""), ScriptedBlock::Data("efgh")};
  AudioStreamReader reader(decoder);
  ASSERT_TRUE(reader.Open("in.wav"));
  ::testing::internal::CaptureStderr();
  std::vector<std::string> lent;
  PcmBuffer buffer;
  ReadStatus status;
  // Each buffer is handed back before the next read. The loop stops on the first status other than
  // BufferReady, which must be EndOfStream.
  while ((status = reader.ReadNextBuffer(&buffer)) == ReadStatus::BufferReady) {
    lent.push_back(Bytes(buffer));
    reader.ReturnBuffer();
  }
  EXPECT_EQ(status, ReadStatus::EndOfStream);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A block of length 0 is handed out like any other.
  EXPECT_EQ(lent, (std::vector<std::string>{"abcd", "", "efgh"}));
  EXPECT_EQ(decoder.misuses, 0);
}

TEST(AudioStreamReaderTest, FailedReadPrintsItsSentenceAndTheCause) {
  ScriptedDecoder decoder;
  decoder.blocks = {ScriptedBlock::Data("ab"), ScriptedBlock::Failure("Input/output error")};
  AudioStreamReader reader(decoder);
  ASSERT_TRUE(reader.Open("rec/talk.m4a"));
  PcmBuffer buffer;
  // The first block is read and returned, so the failure arrives on the second read, after a
  // buffer has already been lent.
  ASSERT_EQ(reader.ReadNextBuffer(&buffer), ReadStatus::BufferReady);
  reader.ReturnBuffer();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reader.ReadNextBuffer(&buffer), ReadStatus::ReadFailed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to read sample.\n  rec/talk.m4a: Input/output error\n");
  EXPECT_EQ(decoder.misuses, 0);
}

// The run relies on this: whatever path it leaves by, the decoder is released exactly once.
TEST(AudioStreamReaderTest, DestructionReleasesAnOpenDecoder) {
  ScriptedDecoder decoder;
  decoder.blocks = {ScriptedBlock::Data("ab"), ScriptedBlock::Data("cd")};
  {
    AudioStreamReader reader(decoder);
    ASSERT_TRUE(reader.Open("in.wav"));
    PcmBuffer buffer;
    // This buffer is never returned. The reader is destroyed while it is still lent and while the
    // decoder is open.
    ASSERT_EQ(reader.ReadNextBuffer(&buffer), ReadStatus::BufferReady);
    EXPECT_TRUE(decoder.IsOpen());
  }
  EXPECT_FALSE(decoder.IsOpen());
  // Close is the last call the decoder sees, so nothing reaches it after the release.
  EXPECT_EQ(decoder.calls.back(), "Close");
  EXPECT_EQ(decoder.misuses, 0);
}

}  // namespace
