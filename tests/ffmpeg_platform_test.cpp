// The decoding layer on FFmpeg, through the audio stream reader, on fixtures made with the ffmpeg
// command: format, duration and samples compared with an independent decode of the same file.

#include "decode/audio_stream_reader.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/wide_text.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace {

struct Decoded {
  bool opened = false;
  StreamFormat format;
  double duration = 0.0;
  std::string pcm;
  ReadStatus last = ReadStatus::ReadFailed;
  int buffers = 0;
  std::string err;  // everything printed on standard error
};

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return count;
}

// Runs the reader the way the extraction run does. Also checks that no thread is started.
Decoded DecodeWithReader(const std::string& path) {
  Decoded d;
  const int threadsBefore = ThreadCount();
  AudioStreamReader reader(FfmpegMediaPlatform());
  ::testing::internal::CaptureStderr();
  d.opened = reader.Open(Utf8ToWide(path));
  if (d.opened) {
    d.format = reader.Format();
    d.duration = reader.ReadDuration();
    PcmBuffer buffer;
    while ((d.last = reader.ReadNextBuffer(&buffer)) == ReadStatus::BufferReady) {
      d.pcm.append(reinterpret_cast<const char*>(buffer.data), buffer.currentLength);
      ++d.buffers;
      EXPECT_EQ(ThreadCount(), threadsBefore) << path;
      reader.ReturnBuffer();
    }
    reader.Close();
  }
  d.err = ::testing::internal::GetCapturedStderr();
  return d;
}

// Bit-exact comparison of interleaved 16-bit PCM; a mismatch names the first frame and channel.
void ExpectSamePcm(const std::string& actual, const std::string& expected, unsigned channels) {
  ASSERT_GT(channels, 0u);
  const std::size_t frameBytes = 2 * channels;
  const std::size_t common = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i + 1 < common; i += 2) {
    if (actual[i] != expected[i] || actual[i + 1] != expected[i + 1]) {
      const auto sample = [](const std::string& s, std::size_t at) {
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
      };
      ADD_FAILURE() << "first difference at frame " << i / frameBytes << ", channel " << (i % frameBytes) / 2 + 1
                    << ": got " << sample(actual, i) << ", expected " << sample(expected, i);
      return;
    }
  }
  EXPECT_EQ(actual.size(), expected.size()) << "frames: got " << actual.size() / frameBytes << ", expected "
                                            << expected.size() / frameBytes;
}

std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct FixtureCase {
  const char* name;  // file name; its extension picks the container
  std::vector<std::string> ffmpegArgs;
  StreamFormat format;
  double duration;
  double durationTolerance;
};

class RealFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(RealFixtureTest, DeliversTheSourceFormatBitExact) {
  const FixtureCase& c = GetParam();
  const std::string path = MakeFixture(c.name, c.ffmpegArgs);
  const Decoded d = DecodeWithReader(path);
  ASSERT_TRUE(d.opened) << d.err;
  EXPECT_EQ(d.err, "");  // FFmpeg's own log output stays silent
  EXPECT_EQ(d.last, ReadStatus::EndOfStream);
  EXPECT_EQ(d.format.channelCount, c.format.channelCount);
  EXPECT_EQ(d.format.sampleRate, c.format.sampleRate);
  EXPECT_EQ(d.format.bitsPerSample, 16u);
  EXPECT_NEAR(d.duration, c.duration, c.durationTolerance);
  ExpectSamePcm(d.pcm, ReferenceDecodeS16(path), c.format.channelCount);
  EXPECT_GT(d.pcm.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RealFixtureTest,
    ::testing::Values(
        FixtureCase{"wav16_stereo.wav", Args(ToneSource(2, 44100, 0.5, "stereo"), {"-c:a", "pcm_s16le"}),
                    {2, 44100, 16}, 0.5, 0.001},
        FixtureCase{"flac_51.flac", Args(ToneSource(6, 48000, 0.5, "5.1"), {"-c:a", "flac"}), {6, 48000, 16}, 0.5,
                    0.001},
        // A video stream comes first, and a second (mono) audio stream after the first one.
        FixtureCase{"aac_after_video.mp4",
                    Args(Args({"-f", "lavfi", "-i", "color=c=red:s=64x64:r=10:d=0.5"}, ToneSource(2, 44100, 0.5, "stereo")),
                         Args(ToneSource(1, 22050, 0.5, "mono"),
                              {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "mpeg4", "-c:a", "aac"})),
                    {2, 44100, 16}, 0.5, 0.05},
        FixtureCase{"mp3_stereo.mp3", Args(ToneSource(2, 44100, 0.5, "stereo"), {"-c:a", "libmp3lame"}),
                    {2, 44100, 16}, 0.5, 0.06},
        FixtureCase{"vorbis_stereo.ogg", Args(ToneSource(2, 48000, 0.5, "stereo"), {"-c:a", "libvorbis"}),
                    {2, 48000, 16}, 0.5, 0.02},
        FixtureCase{"wav_71.wav", Args(ToneSource(8, 48000, 0.5, "7.1"), {"-c:a", "pcm_s16le"}), {8, 48000, 16},
                    0.5, 0.001},
        // No named layout for 12 channels; float samples go through the conversion.
        FixtureCase{"wav_12ch_float.wav", Args(ToneSource(12, 48000, 0.3), {"-c:a", "pcm_f32le"}), {12, 48000, 16},
                    0.3, 0.001},
        FixtureCase{"wav_12ch.wav", Args(ToneSource(12, 44100, 0.3), {"-c:a", "pcm_s16le"}), {12, 44100, 16}, 0.3,
                    0.001},
        FixtureCase{"wav_16ch_s24.wav", Args(ToneSource(16, 32000, 0.2), {"-c:a", "pcm_s24le"}), {16, 32000, 16},
                    0.2, 0.001},
        FixtureCase{"wav_3ch_u8.wav", Args(ToneSource(3, 8000, 0.3), {"-c:a", "pcm_u8"}), {3, 8000, 16}, 0.3,
                    0.001},
        FixtureCase{"mono.wav", Args(ToneSource(1, 22050, 0.5, "mono"), {"-c:a", "pcm_s16le"}), {1, 22050, 16},
                    0.5, 0.001},
        // Raw formats recognised by their extension.
        FixtureCase{"raw.g722", Args(ToneSource(1, 16000, 0.5, "mono"), {"-c:a", "g722"}), {1, 16000, 16}, 0.5,
                    0.05},
        FixtureCase{"raw.gsm", Args(ToneSource(1, 8000, 0.5, "mono"), {"-c:a", "libgsm"}), {1, 8000, 16}, 0.5, 0.05},
        FixtureCase{"adts.aac", Args(ToneSource(2, 44100, 0.5, "stereo"), {"-c:a", "aac"}), {2, 44100, 16}, 0.5,
                    0.1}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

}  // namespace
