#include "decode/planar_float_to_s16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The conversion spelled out independently of the implementation: the single-precision product,
// rounded half to even into a 64-bit integer (INT64_MIN when out of its range or NaN), its low 32
// bits as a signed value, saturated to 16 bits.
std::int16_t Reference(float x) {
  const float product = x * 32768.0f;
  std::int64_t rounded = INT64_MIN;
  if (product >= -9223372036854775808.0f && product < 9223372036854775808.0f) {
    rounded = static_cast<std::int64_t>(std::nearbyint(product));
  }
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(rounded)));
  return static_cast<std::int16_t>(low > 32767 ? 32767 : low < -32768 ? -32768 : low);
}

// Whether the rounded product lies outside the 16-bit range, so that saturation changes it; NaN
// has no value to clip.
template <typename T>
bool ReferenceClips(T x) {
  if (std::isnan(x)) return false;
  const T product = x * T{32768};
  if (!(product > T{-1e18} && product < T{1e18})) return true;
  const auto rounded = static_cast<std::int64_t>(std::nearbyint(product));
  return rounded < -32768 || rounded > 32767;
}

struct SampleCase {
  const char* name;
  float input;
  std::int16_t expected;
};

class FloatSampleToS16Test : public ::testing::TestWithParam<SampleCase> {};

TEST_P(FloatSampleToS16Test, RoundsAndSaturatesLikeLibswresample) {
  EXPECT_EQ(FloatSampleToS16(GetParam().input), GetParam().expected);
  EXPECT_EQ(Reference(GetParam().input), GetParam().expected);
  EXPECT_EQ(FloatSampleClips(GetParam().input), ReferenceClips(GetParam().input));
}

INSTANTIATE_TEST_SUITE_P(
    Values, FloatSampleToS16Test,
    ::testing::Values(SampleCase{"Zero", 0.0f, 0}, SampleCase{"NegativeZero", -0.0f, 0},
                      SampleCase{"HalfStepRoundsToEven", 0.5f / 32768, 0},
                      SampleCase{"ThreeHalfStepsRoundToEven", 1.5f / 32768, 2},
                      SampleCase{"NegativeHalfStep", -0.5f / 32768, 0},
                      SampleCase{"JustBelowFullScale", 32767.0f / 32768, 32767},
                      // 32767.5 rounds to the even 32768, which is clipped; -32768.5 to -32768.
                      SampleCase{"HalfAboveTheTop", 32767.5f / 32768, 32767},
                      SampleCase{"HalfBelowTheBottom", -32768.5f / 32768, -32768},
                      SampleCase{"BelowTheBottom", -32768.75f / 32768, -32768},
                      SampleCase{"FullScaleSaturates", 1.0f, 32767}, SampleCase{"NegativeFullScale", -1.0f, -32768},
                      SampleCase{"OverdriveSaturates", 1.5f, 32767}, SampleCase{"NegativeOverdrive", -3.0f, -32768},
                      // Beyond 32 bits the low half of the 64-bit integer decides, as in the
                      // library's generic code: 2^31 wraps to INT32_MIN, 2^32 to 0.
                      SampleCase{"TwoToThe31", 65536.0f, -32768}, SampleCase{"TwoToThe32", 131072.0f, 0},
                      SampleCase{"NaN", kNaN, 0}, SampleCase{"Infinity", kInfinity, 0},
                      SampleCase{"NegativeInfinity", -kInfinity, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Every channel count and lengths around the eight-frame groups, with ordinary samples and, in
// some frames, the values that make the vector rounding give up on its group.
TEST(InterleavePlanarFloatToS16Test, MatchesTheSampleBySampleConversion) {
  std::mt19937 random(31337);
  const float specials[] = {kNaN, kInfinity, -kInfinity, 65536.0f, -65536.0f, 131072.0f, 1e30f, 0.5f / 32768, 1.0f};
  for (std::uint32_t channels = 1; channels <= 9; ++channels) {
    for (std::uint32_t frames : {0u, 1u, 7u, 8u, 9u, 16u, 1023u, 1024u, 1031u}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(frames) + " frames");
      std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
      for (auto& plane : planes) {
        for (float& x : plane) {
          x = random() % 16 == 0 ? specials[random() % std::size(specials)]
                                 : std::uniform_real_distribution<float>(-1.1f, 1.1f)(random);
        }
      }
      std::vector<const float*> pointers;
      for (const auto& plane : planes) pointers.push_back(plane.data());
      const std::size_t bytes = std::size_t{channels} * frames * 2;
      std::vector<std::uint8_t> out(bytes + kInterleaveOutputSlack, 0xAA);
      const std::uint64_t clipped = InterleavePlanarFloatToS16(pointers.data(), channels, frames, out.data());
      std::uint64_t expectedClipped = 0;
      for (const auto& plane : planes) {
        for (float x : plane) expectedClipped += ReferenceClips(x) ? 1 : 0;
      }
      EXPECT_EQ(clipped, expectedClipped);
      for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
          const std::size_t at = (std::size_t{i} * channels + c) * 2;
          const auto got = static_cast<std::int16_t>(out[at] | out[at + 1] << 8);
          ASSERT_EQ(got, Reference(planes[c][i])) << "frame " << i << ", channel " << c << ", x " << planes[c][i];
        }
      }
    }
  }
}

// The count for the samples that libswresample converts: the same rule, in either precision.
TEST(CountClippedSamplesTest, CountsWhatTheConversionSaturates) {
  std::mt19937 random(4711);
  std::vector<float> floats(4099);
  for (float& x : floats) x = std::uniform_real_distribution<float>(-1.3f, 1.3f)(random);
  floats[0] = 32767.5f / 32768;
  floats[1] = -32768.5f / 32768;
  floats[2] = kNaN;
  floats[3] = -kInfinity;
  std::uint64_t expected = 0;
  for (float x : floats) expected += ReferenceClips(x) ? 1 : 0;
  EXPECT_EQ(CountClippedSamples(floats.data(), floats.size()), expected);

  std::vector<double> doubles(floats.begin(), floats.end());
  doubles[4] = 32767.499999 / 32768;  // still rounds down
  doubles[5] = 32767.5 / 32768;
  expected = 0;
  for (double x : doubles) expected += ReferenceClips(x) ? 1 : 0;
  EXPECT_EQ(CountClippedSamples(doubles.data(), doubles.size()), expected);
  EXPECT_FALSE(DoubleSampleClips(doubles[4]));
  EXPECT_TRUE(DoubleSampleClips(doubles[5]));
}

}  // namespace
