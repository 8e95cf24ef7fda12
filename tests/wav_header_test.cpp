/*
 * Tests the WAV header code byte for byte. BuildWavHeader and BuildRf64Header are compared in hex
 * with fixed expectations, and WriteWavHeader with BuildWavHeader's zero-size header.
 * FinalizeWavHeader runs on temporary files and may rewrite only their size fields. It must leave
 * a too-short file as it is, and report a missing file on stderr without creating it.
 */
#include "wav/wav_header.h"

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/wav_check.h"
#include "wav/channel_writer.h"

namespace {

// Makes the header's bytes a string for Hex and for file comparisons.
std::string AsString(const WavHeader& h) { return std::string(h.begin(), h.end()); }

struct HeaderCase {
  const char* name;
  StreamFormat format;
  std::uint32_t dataBytes;
  const char* hex;
};

// As HeaderCase, but with a 64-bit size so RF64 cases can pass 4 GiB.
struct HeaderCase64 {
  const char* name;
  StreamFormat format;
  std::uint64_t dataBytes;
  const char* hex;
};

class BuildWavHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BuildWavHeaderTest, LaysOutEveryByte) {
  // Comparing Hex strings makes a failure show the exact differing byte pairs.
  EXPECT_EQ(Hex(AsString(BuildWavHeader(GetParam().format, GetParam().dataBytes))), GetParam().hex);
}

// For RiffSizeWraps, 0xFFFFFFF0 + 36 overflows 32 bits to 0x14. For BitsCutTo16, 2000 data bytes
// give riffSize 2036.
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

class BuildRf64HeaderTest : public ::testing::TestWithParam<HeaderCase64> {};

TEST_P(BuildRf64HeaderTest, LaysOutEveryByte) {
  const Rf64Header h = BuildRf64Header(GetParam().format, GetParam().dataBytes);
  EXPECT_EQ(Hex(std::string(h.begin(), h.end())), GetParam().hex);
}

// 4294967298 is 2^32 + 2, too big for a 32-bit field. At 24 bits its sample count is 4294967298 /
// 3 = 1431655766.
INSTANTIATE_TEST_SUITE_P(
    Formats, BuildRf64HeaderTest,
    ::testing::Values(
        // 4294967298 bytes: riffSize 4294967298 + 72 and 2147483649 samples need the high words;
        // the 32-bit sizes say "see ds64"; the "fmt " chunk is the 44-byte header's.
        HeaderCase64{"Past4GiB", {1, 48000, 16}, 0x100000002ull,
                     "52 46 36 34 FF FF FF FF 57 41 56 45 64 73 36 34 1C 00 00 00 4A 00 00 00 01 00 00 00 "
                     "02 00 00 00 01 00 00 00 01 00 00 80 00 00 00 00 00 00 00 00 66 6D 74 20 10 00 00 00 "
                     "01 00 01 00 80 BB 00 00 00 77 01 00 02 00 10 00 64 61 74 61 FF FF FF FF"},
        // 3-byte samples are counted in threes.
        HeaderCase64{"Samples24Bits", {1, 96000, 24}, 0x100000002ull,
                     "52 46 36 34 FF FF FF FF 57 41 56 45 64 73 36 34 1C 00 00 00 4A 00 00 00 01 00 00 00 "
                     "02 00 00 00 01 00 00 00 56 55 55 55 00 00 00 00 00 00 00 00 66 6D 74 20 10 00 00 00 "
                     "01 00 01 00 00 77 01 00 00 65 04 00 03 00 18 00 64 61 74 61 FF FF FF FF"},
        // blockAlign 0 (bits cut to 4): no sample count, and no division by zero.
        HeaderCase64{"NoBlockAlign", {1, 8000, 0x10004}, 10,
                     "52 46 36 34 FF FF FF FF 57 41 56 45 64 73 36 34 1C 00 00 00 52 00 00 00 00 00 00 00 "
                     "0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 66 6D 74 20 10 00 00 00 "
                     "01 00 01 00 40 1F 00 00 A0 0F 00 00 00 00 04 00 64 61 74 61 FF FF FF FF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteWavHeader, WritesTheOpenTimeHeader) {
  TempDir dir;
  ChannelWriter writer;
  // The file is read only after Close has succeeded.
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
  // fileBytes must be at least 44. The 0x5A filler serves as sample data and must come through the
  // patch unchanged.
  std::string file = AsString(BuildWavHeader(format, 0)) + std::string(GetParam().fileBytes - 44, '\x5A');
  WriteFileBytes(path, file);

  EXPECT_EQ(FinalizeWavHeader(path, GetParam().dataBytes), FinalizeResult::Patched);

  const std::string after = ReadFileBytes(path);
  ASSERT_EQ(after.size(), GetParam().fileBytes);  // no pad byte, nothing appended
  EXPECT_EQ(after.substr(0, 44), AsString(BuildWavHeader(format, GetParam().dataBytes)));
  EXPECT_EQ(after.substr(44), file.substr(44));
}

// Data7 gives an odd data size, so the test checks that no pad byte is added. Data0 patches a
// header-only file.
INSTANTIATE_TEST_SUITE_P(Counts, FinalizeWavHeaderTest,
                         ::testing::Values(FinalizeCase{0, 44}, FinalizeCase{2000, 2044}, FinalizeCase{7, 51}),
                         [](const auto& info) { return "Data" + std::to_string(info.param.dataBytes); });

// An RF64 file gets its ds64 sizes, 64 bits wide, and nothing else changes; the 32-bit size
// fields keep saying "see ds64".
TEST(FinalizeWavHeader, PatchesTheDs64SizesOfAnRf64File) {
  const StreamFormat format{1, 48000, 16};
  // The file always holds 6 sample bytes, so the 0 and 2^32 + 2 counts show the patch writes the
  // count it is given, not the file's length.
  for (const std::uint64_t dataBytes : {std::uint64_t{0}, std::uint64_t{6}, std::uint64_t{0x100000002}}) {
    SCOPED_TRACE(dataBytes);
    TempDir dir;
    const Rf64Header before = BuildRf64Header(format, 0);
    const std::string samples = "\x01\x02\x03\x04\x05\x06";
    WriteFileBytes(dir / "r.wav", std::string(before.begin(), before.end()) + samples);
    EXPECT_EQ(FinalizeWavHeader(dir / "r.wav", dataBytes), FinalizeResult::Patched);
    const Rf64Header after = BuildRf64Header(format, dataBytes);
    EXPECT_EQ(ReadFileBytes(dir / "r.wav"), std::string(after.begin(), after.end()) + samples);
  }
}

TEST(FinalizeWavHeader, FinalizedEmptyFileEqualsOpenTimeHeader) {
  TempDir dir;
  WriteFileBytes(dir / "e.wav", AsString(BuildWavHeader({1, 22050, 8}, 0)));
  // Patching 0 into a header built for 0 must change no byte.
  EXPECT_EQ(FinalizeWavHeader(dir / "e.wav", 0), FinalizeResult::Patched);
  EXPECT_EQ(ReadFileBytes(dir / "e.wav"), AsString(BuildWavHeader({1, 22050, 8}, 0)));
}

TEST(FinalizeWavHeader, LeavesAFileShorterThanAHeaderUnchanged) {
  TempDir dir;
  const std::string shortFile = "RIFF\x24\0\0\0WAVE";
  WriteFileBytes(dir / "s.wav", shortFile);
  testing::internal::CaptureStderr();
  // The result is not checked; only the silence and the unchanged bytes are.
  FinalizeWavHeader(dir / "s.wav", 1000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ReadFileBytes(dir / "s.wav"), shortFile);
}

TEST(FinalizeWavHeader, ReportsAMissingFileWithItsPath) {
  TempDir dir;
  const std::string path = dir / "gone \xC3\xA9.wav";
  testing::internal::CaptureStderr();
  EXPECT_EQ(FinalizeWavHeader(path, 4), FinalizeResult::OpenFailed);
  // Two lines are expected, and the path appears unchanged in both.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open WAV file to update header: " + path + "\n  " + path + ": No such file or directory\n");
  // The failed open must not create the file.
  EXPECT_FALSE(PathExists(path));
}

}  // namespace
