// The length a WAV header states, and when the decoded audio counts as ending early.
#include "decode/stated_length.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string Le32(std::uint32_t v) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i) & 0xFF);
  return bytes;
}

std::string Le64(std::uint64_t v) { return Le32(static_cast<std::uint32_t>(v)) + Le32(static_cast<std::uint32_t>(v >> 32)); }

std::string Chunk(const std::string& id, const std::string& contents) { return id + Le32(contents.size()) + contents; }

// 16 bytes of fmt: PCM, stereo, 44.1 kHz, 16 bits.
const std::string kFmt = Chunk("fmt ", std::string("\x01\x00\x02\x00", 4) + Le32(44100) + Le32(176400) +
                                            std::string("\x04\x00\x10\x00", 4));

std::string Riff(const std::string& form, const std::string& chunks) { return form + Le32(0) + "WAVE" + chunks; }

// The data chunk's header only: the samples are what a cut file lacks.
std::string DataHeader(std::uint32_t size) { return "data" + Le32(size); }

struct HeaderCase {
  const char* name;
  std::string head;
  std::uint64_t dataBytes;
};

class WavDataChunkTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(WavDataChunkTest, ReadsTheStatedSize) {
  EXPECT_EQ(WavDataChunkBytes(GetParam().head), GetParam().dataBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, WavDataChunkTest,
    ::testing::Values(
        HeaderCase{"Plain", Riff("RIFF", kFmt + DataHeader(1058400)), 1058400},
        // An odd-sized chunk is followed by a pad byte before the next one.
        HeaderCase{"AfterAnOddChunk", Riff("RIFF", kFmt + Chunk("LIST", "abc") + '\0' + DataHeader(4000)), 4000},
        HeaderCase{"Rf64TakesTheDs64Size",
                   Riff("RF64", Chunk("ds64", Le64(0) + Le64(0x123456789) + Le64(0)) + kFmt + DataHeader(0xFFFFFFFF)),
                   0x123456789},
        HeaderCase{"Rf64WithoutDs64", Riff("RF64", kFmt + DataHeader(0xFFFFFFFF)), 0},
        // What a writer that could not go back to its header leaves: no length.
        HeaderCase{"SizeLeftAtMaximum", Riff("RIFF", kFmt + DataHeader(0xFFFFFFFF)), 0},
        HeaderCase{"SizeLeftAtZero", Riff("RIFF", kFmt + DataHeader(0)), 0},
        HeaderCase{"HeadEndsBeforeTheDataChunk", Riff("RIFF", kFmt + "da"), 0},
        HeaderCase{"ChunkSizePastTheHead", Riff("RIFF", "JUNK" + Le32(0xFFFFFFF0) + DataHeader(8)), 0},
        HeaderCase{"NotWave", "RIFF" + Le32(0) + "AVI " + kFmt + DataHeader(100), 0},
        HeaderCase{"BigEndianRifx", Riff("RIFX", kFmt + DataHeader(100)), 0},
        HeaderCase{"Empty", "", 0}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

struct EndCase {
  double decoded;
  double stated;
  bool early;
};

// More than one second and more than 1 % short, both.
TEST(EarlyEnd, NeedsMoreThanASecondAndMoreThanOnePercent) {
  const EndCase cases[] = {
      {0.0, 0.0, false},       {6.0, 6.0, false},       {7.0, 6.0, false},     {4.9, 6.0, true},
      {5.05, 6.0, false},      {0.0, 1.5, true},        {0.0, 0.9, false},     {198.5, 200.0, false},
      {197.9, 200.0, true},    {3564.1, 3600.0, false}, {3563.9, 3600.0, true},
  };
  for (const EndCase& c : cases) {
    EXPECT_EQ(EndsEarly(c.decoded, c.stated), c.early) << c.decoded << " of " << c.stated;
  }
}

TEST(EarlyEnd, WarningGivesTenthsOfASecond) {
  EXPECT_EQ(EarlyEndWarning(12.34, 60), "Warning: The input ended after 12.3 s of its stated 60.0 s; it may be cut short.");
  EXPECT_EQ(EarlyEndWarning(0, 3599.96), "Warning: The input ended after 0.0 s of its stated 3600.0 s; it may be cut short.");
}

}  // namespace
