#include "wav/wav_header.h"

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/wav_check.h"
#include "wav/channel_writer.h"

namespace {

std::string AsString(const WavHeader& h) { return std::string(h.begin(), h.end()); }

struct HeaderCase {
  const char* name;
  StreamFormat format;
  std::uint32_t dataBytes;
  const char* hex;
};

class BuildWavHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BuildWavHeaderTest, LaysOutEveryByte) {
  EXPECT_EQ(Hex(AsString(BuildWavHeader(GetParam().format, GetParam().dataBytes))), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BuildWavHeaderTest,
    ::testing::Values(
        // 44100 Hz, 16 bits: byteRate 88200, blockAlign 2.
        HeaderCase{"Rate44100Bits16", {2, 44100, 16}, 0,
                   "52 49 46 46 24 00 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 01 00 44 AC 00 00 "
                   "88 58 01 00 02 00 10 00 64 61 74 61 00 00 00 00"},
        // 48000 Hz, 32 bits: byteRate 192000, blockAlign 4, still PCM and mono.
        HeaderCase{"Rate48000Bits32", {6, 48000, 32}, 0,
                   "52 49 46 46 24 00 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 01 00 80 BB 00 00 "
                   "00 EE 02 00 04 00 20 00 64 61 74 61 00 00 00 00"},
        // No rate reported: rate and byteRate 0.
        HeaderCase{"NoRate", {1, 0, 16}, 0,
                   "52 49 46 46 24 00 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 01 00 00 00 00 00 "
                   "00 00 00 00 02 00 10 00 64 61 74 61 00 00 00 00"},
        // bitsPerSample is cut to 16 bits (0x10010 -> 16) before it is used anywhere.
        HeaderCase{"BitsCutTo16", {1, 8000, 0x10010}, 2000,
                   "52 49 46 46 F4 07 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 01 00 40 1F 00 00 "
                   "80 3E 00 00 02 00 10 00 64 61 74 61 D0 07 00 00"},
        // riffSize wraps modulo 2^32.
        HeaderCase{"RiffSizeWraps", {1, 44100, 16}, 0xFFFFFFF0u,
                   "52 49 46 46 14 00 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 01 00 44 AC 00 00 "
                   "88 58 01 00 02 00 10 00 64 61 74 61 F0 FF FF FF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteWavHeader, WritesTheOpenTimeHeader) {
  TempDir dir;
  ChannelWriter writer;
  ASSERT_TRUE(writer.Open(dir / "a.wav"));
  WriteWavHeader(writer, StreamFormat{2, 44100, 16});
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(ReadFileBytes(dir / "a.wav"), AsString(BuildWavHeader({2, 44100, 16}, 0)));
}

struct FinalizeCase {
  std::uint32_t dataBytes;
  std::size_t fileBytes;  // header + samples on disk
};

class FinalizeWavHeaderTest : public ::testing::TestWithParam<FinalizeCase> {};

TEST_P(FinalizeWavHeaderTest, PatchesOnlyTheTwoSizeFields) {
  TempDir dir;
  const std::string path = dir / "c.wav";
  const StreamFormat format{1, 44100, 16};
  std::string file = AsString(BuildWavHeader(format, 0)) + std::string(GetParam().fileBytes - 44, '\x5A');
  WriteFileBytes(path, file);

  EXPECT_EQ(FinalizeWavHeader(path, GetParam().dataBytes), FinalizeResult::Patched);

  const std::string after = ReadFileBytes(path);
  ASSERT_EQ(after.size(), GetParam().fileBytes);  // no pad byte, nothing appended
  EXPECT_EQ(after.substr(0, 44), AsString(BuildWavHeader(format, GetParam().dataBytes)));
  EXPECT_EQ(after.substr(44), file.substr(44));
}

INSTANTIATE_TEST_SUITE_P(Counts, FinalizeWavHeaderTest,
                         ::testing::Values(FinalizeCase{0, 44}, FinalizeCase{2000, 2044}, FinalizeCase{7, 51}),
                         [](const auto& info) { return "Data" + std::to_string(info.param.dataBytes); });

TEST(FinalizeWavHeader, FinalizedEmptyFileEqualsOpenTimeHeader) {
  TempDir dir;
  WriteFileBytes(dir / "e.wav", AsString(BuildWavHeader({1, 22050, 8}, 0)));
  EXPECT_EQ(FinalizeWavHeader(dir / "e.wav", 0), FinalizeResult::Patched);
  EXPECT_EQ(ReadFileBytes(dir / "e.wav"), AsString(BuildWavHeader({1, 22050, 8}, 0)));
}

TEST(FinalizeWavHeader, LeavesAFileShorterThanAHeaderUnchanged) {
  TempDir dir;
  const std::string shortFile = "RIFF\x24\0\0\0WAVE";
  WriteFileBytes(dir / "s.wav", shortFile);
  testing::internal::CaptureStderr();
  FinalizeWavHeader(dir / "s.wav", 1000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ReadFileBytes(dir / "s.wav"), shortFile);
}

TEST(FinalizeWavHeader, ReportsAMissingFileWithItsPath) {
  TempDir dir;
  const std::string path = dir / "gone \xC3\xA9.wav";
  testing::internal::CaptureStderr();
  EXPECT_EQ(FinalizeWavHeader(path, 4), FinalizeResult::OpenFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open WAV file to update header: " + path + "\n  " + path + ": No such file or directory\n");
  EXPECT_FALSE(PathExists(path));
}

}  // namespace
