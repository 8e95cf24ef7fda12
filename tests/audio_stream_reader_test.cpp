#include "decode/audio_stream_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/scripted_platform.h"

namespace {

using Calls = std::vector<std::string>;

const Calls kOpenCalls = {"Startup",
                          "CreateSourceReader",
                          "CreateMediaType",
                          "SetGuid(MajorType,Audio)",
                          "SetGuid(Subtype,Pcm)",
                          "SetUInt32(BitsPerSample,16)",
                          "SetUInt32(SamplesPerSecond,44100)",
                          "SetUInt32(NumChannels,2)",
                          "SetUInt32(AllSamplesIndependent,1)",
                          "SetCurrentMediaType",
                          "GetCurrentMediaType",
                          "GetUInt32(NumChannels)",
                          "GetUInt32(SamplesPerSecond)",
                          "GetUInt32(BitsPerSample)"};

const Calls kCloseCalls = {"Release(type:current)", "Release(type:requested)", "Release(reader)", "Shutdown"};

Calls Join(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The calls from `first` (inclusive) to the end of the log.
Calls CallsFrom(const ScriptedPlatform& platform, const std::string& first) {
  for (std::size_t i = 0; i < platform.calls.size(); ++i) {
    if (platform.calls[i] == first) return Calls(platform.calls.begin() + static_cast<long>(i), platform.calls.end());
  }
  return {};
}

std::string Bytes(const PcmBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.currentLength); }

TEST(AudioStreamReaderTest, OpenMakesTheRequestAndReportsWhatIsDelivered) {
  ScriptedPlatform platform;
  platform.currentTypeAttributes = {{MediaAttribute::NumChannels, 1},
                                    {MediaAttribute::SamplesPerSecond, 48000},
                                    {MediaAttribute::BitsPerSample, 32}};
  AudioStreamReader reader(platform);
  // An accented name and a byte that is not UTF-8 reach the platform as the exact bytes of the name.
  ASSERT_TRUE(reader.Open("dir/caf\xc3\xa9 \xff.mp4"));
  EXPECT_EQ(platform.openedPath, "dir/caf\xc3\xa9 \xff.mp4");
  EXPECT_EQ(platform.calls, kOpenCalls);
  EXPECT_EQ(reader.Format().channelCount, 1u);
  EXPECT_EQ(reader.Format().sampleRate, 48000u);
  EXPECT_EQ(reader.Format().bitsPerSample, 32u);
  reader.Close();
  EXPECT_EQ(platform.calls, Join(kOpenCalls, kCloseCalls));
  EXPECT_EQ(platform.LiveObjects(), 0);
  EXPECT_EQ(platform.misuses, 0);
}

struct OpenFailure {
  const char* failingCall;
  const char* message;
  Calls afterFailure;  // the failing call and everything after it
};

class OpenFailureTest : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailureTest, PrintsItsMessageAndReleasesInReverseOrder) {
  ScriptedPlatform platform;
  platform.FailCall(GetParam().failingCall);
  AudioStreamReader reader(platform);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(reader.Open("in.mp4"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(GetParam().message) + "\n");
  EXPECT_EQ(CallsFrom(platform, GetParam().failingCall), GetParam().afterFailure);
  EXPECT_EQ(platform.LiveObjects(), 0);
  EXPECT_EQ(platform.misuses, 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"Startup", "Failed to initialize Media Foundation.", {"Startup"}},
        OpenFailure{"CreateSourceReader", "Failed to create source reader.", {"CreateSourceReader", "Shutdown"}},
        OpenFailure{"CreateMediaType",
                    "Failed to create media type.",
                    {"CreateMediaType", "Release(reader)", "Shutdown"}},
        OpenFailure{"SetCurrentMediaType",
                    "Failed to set media type.",
                    {"SetCurrentMediaType", "Release(type:requested)", "Release(reader)", "Shutdown"}},
        OpenFailure{"GetCurrentMediaType",
                    "Failed to get current media type.",
                    {"GetCurrentMediaType", "Release(type:requested)", "Release(reader)", "Shutdown"}}));

TEST(AudioStreamReaderTest, FailedAttributeCallsAreIgnored) {
  for (const char* call : {"SetGuid(MajorType", "SetGuid(Subtype", "SetUInt32(BitsPerSample",
                           "SetUInt32(SamplesPerSecond", "SetUInt32(NumChannels", "SetUInt32(AllSamples"}) {
    ScriptedPlatform platform;
    platform.FailCall(call);
    AudioStreamReader reader(platform);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(reader.Open("in.mp4")) << call;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << call;
    EXPECT_EQ(platform.calls, kOpenCalls) << call;
    reader.Close();
  }
}

TEST(AudioStreamReaderTest, MissingAttributesGiveZero) {
  struct Case {
    MediaAttribute missing;
    StreamFormat expected;
  };
  for (const Case& c : {Case{MediaAttribute::NumChannels, {0, 44100, 16}},
                        Case{MediaAttribute::SamplesPerSecond, {2, 0, 16}},
                        Case{MediaAttribute::BitsPerSample, {2, 44100, 0}}}) {
    ScriptedPlatform platform;
    platform.currentTypeAttributes.erase(c.missing);
    AudioStreamReader reader(platform);
    ASSERT_TRUE(reader.Open("in.wav"));
    EXPECT_EQ(reader.Format().channelCount, c.expected.channelCount);
    EXPECT_EQ(reader.Format().sampleRate, c.expected.sampleRate);
    EXPECT_EQ(reader.Format().bitsPerSample, c.expected.bitsPerSample);
    reader.Close();
  }
  // A failed read-back of a present attribute also leaves 0, not a stale value.
  ScriptedPlatform platform;
  platform.FailCall("GetUInt32(SamplesPerSecond)");
  AudioStreamReader reader(platform);
  ASSERT_TRUE(reader.Open("in.wav"));
  EXPECT_EQ(reader.Format().sampleRate, 0u);
  EXPECT_EQ(reader.Format().channelCount, 2u);
  reader.Close();
}

TEST(AudioStreamReaderTest, DurationIsUnsigned100NanosecondUnitsOrZero) {
  PropertyValue uint32Value;
  uint32Value.type = PropertyValue::Type::UInt32;
  uint32Value.uint32Value = 50'000'000;
  PropertyValue doubleValue;
  doubleValue.type = PropertyValue::Type::Double;
  doubleValue.doubleValue = 5.0;
  struct Case {
    const char* name;
    PropertyValue value;
    bool fails;
    double seconds;
  };
  const Case cases[] = {
      {"one second", ScriptedPlatform::UInt64Duration(10'000'000), false, 1.0},
      {"2.5 s", ScriptedPlatform::UInt64Duration(25'000'000), false, 2.5},
      {"zero", ScriptedPlatform::UInt64Duration(0), false, 0.0},
      {"2^63 units", ScriptedPlatform::UInt64Duration(1ULL << 63), false, 9223372036854775808.0 / 1e7},
      {"2^64-1 units", ScriptedPlatform::UInt64Duration(~0ULL), false, 18446744073709551615.0 / 1e7},
      {"32-bit value", uint32Value, false, 0.0},
      {"floating value", doubleValue, false, 0.0},
      {"empty value", PropertyValue{}, false, 0.0},
      {"failed query", ScriptedPlatform::UInt64Duration(10'000'000), true, 0.0},
  };
  for (const Case& c : cases) {
    ScriptedPlatform platform;
    platform.duration = c.value;
    if (c.fails) platform.FailCall("GetDuration");
    AudioStreamReader reader(platform);
    ASSERT_TRUE(reader.Open("in.wav"));
    ::testing::internal::CaptureStderr();
    const double seconds = reader.ReadDuration();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.name;
    EXPECT_GE(seconds, 0.0) << c.name;
    EXPECT_EQ(CallsFrom(platform, "GetDuration"), (Calls{"GetDuration", "ClearProperty"})) << c.name;
    reader.Close();
  }
}

TEST(AudioStreamReaderTest, LendsSamplesSkippingEmptyReads) {
  ScriptedPlatform platform;
  platform.reads = {ScriptedRead::NoSample(), ScriptedRead::NoSample(), ScriptedRead::Sample("abcd"),
                    ScriptedRead::Sample(""), ScriptedRead::NoSample(), ScriptedRead::EndOfStream()};
  AudioStreamReader reader(platform);
  ASSERT_TRUE(reader.Open("in.wav"));
  PcmBuffer buffer;

  ASSERT_EQ(reader.ReadNextBuffer(&buffer), ReadStatus::BufferReady);
  EXPECT_EQ(Bytes(buffer), "abcd");
  EXPECT_EQ(CallsFrom(platform, "ReadSample"),
            (Calls{"ReadSample", "ReadSample", "ReadSample", "ConvertToContiguousBuffer", "Lock"}));
  EXPECT_EQ(platform.LiveObjects(), 5);  // reader, two types, the sample and its buffer
  platform.calls.clear();
  reader.ReturnBuffer();
  EXPECT_EQ(platform.calls, (Calls{"Unlock", "Release(buffer)", "Release(sample)"}));

  // A buffer whose current length is 0 is still handed out.
  ASSERT_EQ(reader.ReadNextBuffer(&buffer), ReadStatus::BufferReady);
  EXPECT_EQ(buffer.currentLength, 0u);
  reader.ReturnBuffer();

  platform.calls.clear();
  EXPECT_EQ(reader.ReadNextBuffer(&buffer), ReadStatus::EndOfStream);
  EXPECT_EQ(platform.calls, (Calls{"ReadSample", "ReadSample"}));
  reader.Close();
  EXPECT_EQ(platform.LiveObjects(), 0);
  EXPECT_EQ(platform.misuses, 0);
}

TEST(AudioStreamReaderTest, EndFlagWinsOverASampleThatCameWithIt) {
  ScriptedPlatform platform;
  platform.reads = {ScriptedRead::EndOfStreamWithSample("abcd"), ScriptedRead::Sample("efgh")};
  AudioStreamReader reader(platform);
  ASSERT_TRUE(reader.Open("in.wav"));
  PcmBuffer buffer;
  platform.calls.clear();
  EXPECT_EQ(reader.ReadNextBuffer(&buffer), ReadStatus::EndOfStream);
  EXPECT_EQ(buffer.data, nullptr);
  // The sample is never converted or locked, but the reference that came with it is given back.
  EXPECT_EQ(platform.calls, (Calls{"ReadSample", "Release(sample)"}));
  reader.Close();
  EXPECT_EQ(platform.LiveObjects(), 0);
  EXPECT_EQ(platform.misuses, 0);
}

struct ReadFailure {
  const char* name;
  std::vector<ScriptedRead> reads;
  const char* failingCall;
  int occurrence;
  const char* message;
  Calls afterFailure;  // from the failing call on, up to the reader's Close
};

class ReadFailureTest : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(ReadFailureTest, PrintsItsMessageAndReleasesWhatTheReadHeld) {
  const ReadFailure& c = GetParam();
  ScriptedPlatform platform;
  platform.reads = c.reads;
  platform.FailCall(c.failingCall, c.occurrence);
  AudioStreamReader reader(platform);
  ASSERT_TRUE(reader.Open("in.wav"));
  PcmBuffer buffer;
  ReadStatus status;
  int delivered = 0;
  ::testing::internal::CaptureStderr();
  while ((status = reader.ReadNextBuffer(&buffer)) == ReadStatus::BufferReady) {
    ++delivered;
    reader.ReturnBuffer();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.message) + "\n");
  EXPECT_EQ(status, ReadStatus::ReadFailed);
  EXPECT_EQ(delivered, c.occurrence - 1);
  // The log up to here ends with the failing call and the releases it made.
  const Calls beforeClose = platform.calls;
  Calls fromFailure;
  for (std::size_t i = beforeClose.size(); i-- > 0;) {
    if (beforeClose[i].rfind(c.failingCall, 0) == 0) {
      fromFailure.assign(beforeClose.begin() + static_cast<long>(i), beforeClose.end());
      break;
    }
  }
  EXPECT_EQ(fromFailure, c.afterFailure);
  // The reader still holds the reader and both types, which Close releases.
  EXPECT_EQ(platform.LiveObjects(), 3);
  reader.Close();
  EXPECT_EQ(Calls(platform.calls.begin() + static_cast<long>(beforeClose.size()), platform.calls.end()), kCloseCalls);
  EXPECT_EQ(platform.LiveObjects(), 0);
  EXPECT_EQ(platform.misuses, 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, ReadFailureTest,
    ::testing::Values(
        ReadFailure{"ReadSampleFirst", {ScriptedRead::Sample("ab")}, "ReadSample", 1, "Failed to read sample.",
                    {"ReadSample"}},
        ReadFailure{"ReadSampleLater", {ScriptedRead::Sample("ab"), ScriptedRead::Sample("cd")}, "ReadSample", 2,
                    "Failed to read sample.", {"ReadSample"}},
        ReadFailure{"ConvertToContiguousBuffer", {ScriptedRead::Sample("ab")}, "ConvertToContiguousBuffer", 1,
                    "Failed to get buffer.", {"ConvertToContiguousBuffer", "Release(sample)"}},
        ReadFailure{"Lock", {ScriptedRead::Sample("ab"), ScriptedRead::Sample("cd")}, "Lock", 2,
                    "Failed to lock buffer.", {"Lock", "Release(buffer)", "Release(sample)"}}),
    [](const ::testing::TestParamInfo<ReadFailure>& info) { return std::string(info.param.name); });

TEST(AudioStreamReaderTest, ReadFailureScriptedByThePlatformEndsTheStream) {
  ScriptedPlatform platform;
  platform.reads = {ScriptedRead::Sample("ab"), ScriptedRead::Fail()};
  AudioStreamReader reader(platform);
  ASSERT_TRUE(reader.Open("in.wav"));
  PcmBuffer buffer;
  ASSERT_EQ(reader.ReadNextBuffer(&buffer), ReadStatus::BufferReady);
  reader.ReturnBuffer();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reader.ReadNextBuffer(&buffer), ReadStatus::ReadFailed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to read sample.\n");
  reader.Close();
  EXPECT_EQ(platform.LiveObjects(), 0);
}

// Fails every failable call of a whole run in turn: whatever fails, at most one message is
// printed, every object is released exactly once and Shutdown comes last (or not at all when
// Startup failed).
TEST(AudioStreamReaderTest, FailureSweepLeavesNothingBehind) {
  const auto runOnce = [](ScriptedPlatform& platform) {
    platform.reads = {ScriptedRead::NoSample(), ScriptedRead::Sample("abcd"), ScriptedRead::Sample("efgh")};
    AudioStreamReader reader(platform);
    if (!reader.Open("in.wav")) return;
    reader.ReadDuration();
    PcmBuffer buffer;
    while (reader.ReadNextBuffer(&buffer) == ReadStatus::BufferReady) reader.ReturnBuffer();
    reader.Close();
  };
  ScriptedPlatform clean;
  runOnce(clean);
  ASSERT_GT(clean.FailableCalls(), 20);
  for (int i = 1; i <= clean.FailableCalls(); ++i) {
    ScriptedPlatform platform;
    platform.FailNthCall(i);
    ::testing::internal::CaptureStderr();
    runOnce(platform);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << "call " << i << ": " << err;
    EXPECT_EQ(platform.LiveObjects(), 0) << "call " << i << ": " << platform.CallLog();
    EXPECT_EQ(platform.misuses, 0) << "call " << i << ": " << platform.CallLog();
    if (i == 1) {
      EXPECT_EQ(platform.calls, Calls{"Startup"});
    } else {
      EXPECT_EQ(platform.calls.back(), "Shutdown") << "call " << i;
    }
  }
}

}  // namespace
