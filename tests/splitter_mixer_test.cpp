#include "processing/splitter_mixer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/wav_check.h"
#include "wav/output_file_set.h"
#include "wav/wav_header.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The sample data of a finished file, after checking that its header describes exactly it.
std::string SampleData(const std::string& path, const StreamFormat& format) {
  const std::string file = ReadFileBytes(path);
  if (file.size() < kWavHeaderBytes) {
    ADD_FAILURE() << path << " is only " << file.size() << " bytes";
    return {};
  }
  const std::string data = file.substr(kWavHeaderBytes);
  const WavHeader expected = BuildWavHeader(format, static_cast<std::uint32_t>(data.size()));
  EXPECT_EQ(Hex(file.substr(0, kWavHeaderBytes)), Hex(std::string(expected.begin(), expected.end()))) << path;
  return data;
}

struct SplitCase {
  const char* name;
  StreamFormat format;
  bool writeCombinedMono;
  std::string input;
  std::vector<const char*> channelHex;  // expected sample data of Channel_1 … Channel_n
  const char* combinedHex;              // nullptr: no combined file may exist
};

class SplitAndMixTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAndMixTest, WritesEachChannelAndTheAverage) {
  const SplitCase& c = GetParam();
  TempDir dir;
  OutputFileSet files;
  ASSERT_TRUE(files.OpenFiles(dir.path(), c.writeCombinedMono, c.format));
  const PcmBuffer buffer{reinterpret_cast<const std::uint8_t*>(c.input.data()),
                         static_cast<std::uint32_t>(c.input.size())};
  SplitAndMix(buffer, c.format, files);

  // SampleData checks that each header describes exactly the bytes the file received.
  ASSERT_TRUE(files.CloseAndFinalize());
  for (std::size_t j = 0; j < c.channelHex.size(); ++j) {
    EXPECT_EQ(Hex(SampleData(dir / ("Channel_" + std::to_string(j + 1) + ".wav"), c.format)), c.channelHex[j])
        << "channel " << j + 1;
  }
  EXPECT_FALSE(PathExists(dir / ("Channel_" + std::to_string(c.channelHex.size() + 1) + ".wav")));
  if (c.combinedHex != nullptr) {
    EXPECT_EQ(Hex(SampleData(dir / "CombinedMono.wav", c.format)), c.combinedHex);
  } else {
    EXPECT_FALSE(PathExists(dir / "CombinedMono.wav"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, SplitAndMixTest,
    ::testing::Values(
        // Frames (4660, -2) and (-3, 0): averages 2329 and -1 (-3 / 2 truncates toward zero).
        SplitCase{"StereoWithDownMix", {2, 44100, 16}, true,
                  Bytes({0x34, 0x12, 0xFE, 0xFF, 0xFD, 0xFF, 0x00, 0x00}),
                  {"34 12 FD FF", "FE FF 00 00"}, "19 09 FF FF"},
        // 1 - 2 - 3 - 4 + 0 + 0 = -8; -8 / 6 truncates to -1.
        SplitCase{"SixChannelsSumToMinusEight", {6, 48000, 16}, true,
                  Bytes({0x01, 0x00, 0xFE, 0xFF, 0xFD, 0xFF, 0xFC, 0xFF, 0x00, 0x00, 0x00, 0x00}),
                  {"01 00", "FE FF", "FD FF", "FC FF", "00 00", "00 00"}, "FF FF"},
        // 10 bytes: two whole frames; the trailing 2 bytes are neither written nor counted.
        SplitCase{"TrailingPartialFrameIgnored", {2, 44100, 16}, true,
                  Bytes({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x55, 0x66}),
                  {"01 00 03 00", "02 00 04 00"}, "01 00 03 00"},
        SplitCase{"EmptyBuffer", {2, 44100, 16}, true, "", {"", ""}, ""},
        SplitCase{"LessThanOneFrame", {2, 44100, 16}, true, Bytes({0x01, 0x02, 0x03}), {"", ""}, ""},
        // A single channel never gets a combined file, even when it is asked for.
        SplitCase{"MonoWithDownMixAsked", {1, 44100, 16}, true, Bytes({0x01, 0x80, 0xFF, 0x7F}),
                  {"01 80 FF 7F"}, nullptr},
        SplitCase{"StereoWithoutDownMix", {2, 44100, 16}, false, Bytes({0x01, 0x00, 0x02, 0x00}),
                  {"01 00", "02 00"}, nullptr},
        // Three channels; sums 7 + 0 + 0 = 7 -> 2 and -32768 * 3 -> -32768 (the extremes stay whole).
        SplitCase{"ThreeChannels", {3, 44100, 16}, true,
                  Bytes({0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80}),
                  {"07 00 00 80", "00 00 00 80", "00 00 00 80"}, "02 00 00 80"},
        // Ten channels take the path without a fixed channel count: sum -19 / 10 truncates to -1.
        SplitCase{"TenChannels", {10, 44100, 16}, true,
                  Bytes({0xF6, 0xFF, 0xF7, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                  {"F6 FF", "F7 FF", "00 00", "00 00", "00 00", "00 00", "00 00", "00 00", "00 00", "00 00"},
                  "FF FF"},
        // 32 bits: the channel files copy the input samples; the value is the upper half
        // (0x1234 = 4660 and 0xFFFE = -2, average 2329 = 0x0919), placed in the top two bytes of
        // the combined sample.
        SplitCase{"ThirtyTwoBit", {2, 48000, 32}, true,
                  Bytes({0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0xFE, 0xFF}),
                  {"78 56 34 12", "01 00 FE FF"}, "00 00 19 09"},
        // 24 bits: the channel files copy the input samples; a 24-bit sample has no 16-bit value,
        // so the down-mix is silence.
        SplitCase{"TwentyFourBit", {2, 48000, 24}, true,
                  Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}),
                  {"01 02 03", "04 05 06"}, "00 00 00"},
        // 8 bits (and 20 bits, whose samples occupy 2 bytes) have no value either: zeros.
        SplitCase{"EightBit", {2, 8000, 8}, true, Bytes({0x81, 0x7F}), {"00", "00"}, "00"},
        SplitCase{"TwentyBitInTwoBytes", {1, 8000, 20}, false, Bytes({0x81, 0x7F}), {"00 00"}, nullptr},
        // Below 8 bits no whole byte per sample exists: nothing is written.
        SplitCase{"FourBit", {2, 8000, 4}, true, Bytes({0x12, 0x34, 0x56, 0x78}), {"", ""}, ""}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// The straightforward reading of the split, sample by sample, for 16-bit input.
void ReferenceSplit16(const std::string& input, std::uint32_t channels, std::vector<std::string>& channelData,
                      std::string& mixData) {
  const std::size_t frames = input.size() / (2 * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    std::int32_t sum = 0;
    for (std::uint32_t j = 0; j < channels; ++j) {
      const std::size_t at = (i * channels + j) * 2;
      channelData[j] += input.substr(at, 2);
      sum += static_cast<std::int16_t>(static_cast<std::uint8_t>(input[at]) |
                                       static_cast<std::uint8_t>(input[at + 1]) << 8);
    }
    const std::int32_t average = sum / static_cast<std::int32_t>(channels);
    mixData += static_cast<char>(average & 0xFF);
    mixData += static_cast<char>((average >> 8) & 0xFF);
  }
}

// Many buffers of uneven sizes (partial frames included), several times the writers' own buffer:
// every file must hold its channel's samples in order across buffers and across buffer refills.
TEST(SplitAndMixStreamTest, ManyBuffersMatchTheSampleBySampleSplit) {
  std::mt19937 random(20240611);
  for (std::uint32_t channels : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    const StreamFormat format{channels, 48000, 16};
    TempDir dir;
    OutputFileSet files;
    ASSERT_TRUE(files.OpenFiles(dir.path(), true, format));
    std::vector<std::string> expected(channels);
    std::string expectedMix;
    std::uint64_t total = 0;
    while (total < 3 * ChannelWriter::kBufferBytes * channels) {
      std::string input(std::uniform_int_distribution<std::size_t>(0, 20000)(random), '\0');
      for (char& b : input) b = static_cast<char>(random());
      ReferenceSplit16(input, channels, expected, expectedMix);
      SplitAndMix({reinterpret_cast<const std::uint8_t*>(input.data()), static_cast<std::uint32_t>(input.size())},
                  format, files);
      total += input.size();
    }
    ASSERT_TRUE(files.CloseAndFinalize());
    for (std::uint32_t j = 0; j < channels; ++j) {
      const std::string data = SampleData(dir / ("Channel_" + std::to_string(j + 1) + ".wav"), format);
      ASSERT_EQ(data.size(), expected[j].size()) << "channel " << j + 1;
      ASSERT_TRUE(data == expected[j]) << "channel " << j + 1;
    }
    if (channels > 1) {
      const std::string mix = SampleData(dir / "CombinedMono.wav", format);
      ASSERT_EQ(mix.size(), expectedMix.size());
      ASSERT_TRUE(mix == expectedMix);
    }
  }
}

}  // namespace
