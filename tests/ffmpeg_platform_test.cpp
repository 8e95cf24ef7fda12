// The decoding layer on FFmpeg, through the audio stream reader, on fixtures made with the ffmpeg
// command: format, duration and samples compared with an independent decode of the same file.

#include "decode/audio_stream_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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
  d.opened = reader.Open(path);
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

const std::string& ToneWav() {
  static const std::string path =
      MakeFixture("safety_tone.wav", Args(ToneSource(2, 44100, 0.3, "stereo"), {"-c:a", "pcm_s16le"}));
  return path;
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

namespace {

// Opens `path` and returns what Open printed ("" when it succeeded).
std::string OpenMessage(const std::string& path) {
  const Decoded d = DecodeWithReader(path);
  return d.opened ? std::string() : d.err;
}

std::string PseudoRandomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(FfmpegPlatformTest, InputsThatAreNotMediaFailAtTheSourceReader) {
  TempDir dir;
  WriteFileBytes(dir / "notes.txt", "Quillory splits the audio of a media file into mono WAV files.\nLine two.\n");
  WriteFileBytes(dir / "random.bin", PseudoRandomBytes(64 * 1024));
  WriteFileBytes(dir / "random.mp3", PseudoRandomBytes(64 * 1024));
  WriteFileBytes(dir / "empty.wav", "");
  mkdir((dir / "folder.wav").c_str(), 0755);
  for (const char* name : {"notes.txt", "random.bin", "random.mp3", "empty.wav", "folder.wav", "missing.wav"}) {
    EXPECT_EQ(OpenMessage(dir / name), "Failed to create source reader.\n") << name;
  }
}

TEST(FfmpegPlatformTest, MediaWithoutADecodableFirstAudioStreamFailsAtSettingTheType) {
  const std::string video =
      MakeFixture("video_only.mp4", {"-f", "lavfi", "-i", "color=c=blue:s=64x64:r=10:d=0.3", "-c:v", "mpeg4"});
  EXPECT_EQ(OpenMessage(video), "Failed to set media type.\n");

  // A WAV file whose format tag (bytes 20-21) names a codec that no decoder knows.
  std::string wav = ReadFileBytes(ToneWav());
  wav[20] = 0x77;
  wav[21] = 0x77;
  TempDir dir;
  WriteFileBytes(dir / "unknown.wav", wav);
  EXPECT_EQ(OpenMessage(dir / "unknown.wav"), "Failed to set media type.\n");
}

}  // namespace

namespace {

// Watches a file for being opened by anyone.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS), 0);
  }
  ~OpenWatch() { close(fd_); }
  bool Opened() const {
    alignas(inotify_event) char events[4096];
    return read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

std::string CopyFixture(const std::string& fixture, const std::string& to) {
  WriteFileBytes(to, ReadFileBytes(fixture));
  return to;
}

TEST(FfmpegPlatformTest, ListsThatNameOtherFilesAreNotFollowed) {
  struct Case {
    const char* name;
    std::string text;
  };
  TempDir dir;
  const std::string target = CopyFixture(ToneWav(), dir / "target.wav");
  const Case cases[] = {
      {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.3,\n" + target + "\n#EXT-X-ENDLIST\n"},
      {"relative.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.3,\ntarget.wav\n#EXT-X-ENDLIST\n"},
      {"file-url.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.3,\nfile:" + target + "\n#EXT-X-ENDLIST\n"},
      {"list.ffconcat", "ffconcat version 1.0\nfile target.wav\n"},
      {"absolute.ffconcat", "ffconcat version 1.0\nfile '" + target + "'\n"},
      {"list.txt", "ffconcat version 1.0\nfile target.wav\n"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(dir / c.name, c.text);
    OpenWatch watch(target);
    const Decoded d = DecodeWithReader(dir / c.name);
    EXPECT_FALSE(watch.Opened()) << c.name << " made the layer open the file it names";
    EXPECT_TRUE(!d.opened || d.pcm.empty()) << c.name;
  }
}

// A name that looks like a protocol or a URL is still just the name of a file.
TEST(FfmpegPlatformTest, NamesAreNeverParsedAsUrls) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string reference = ReferenceDecodeS16(ToneWav());
  for (const char* name : {"concat:x", "http:x", "file:x.wav", "pipe:0", "data:x"}) {
    CopyFixture(ToneWav(), name);
    const Decoded d = DecodeWithReader(name);
    EXPECT_TRUE(d.opened) << name << ": " << d.err;
    EXPECT_EQ(d.pcm, reference) << name;
  }
  // A relative name that only a protocol could resolve is a missing file.
  EXPECT_EQ(OpenMessage("concat:x|http:x"), "Failed to create source reader.\n");
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace

namespace {

std::string Overwrite(std::string bytes, std::size_t at, std::size_t count) {
  for (std::size_t i = 0; i < count && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>(i * 37 + 11);
  return bytes;
}

// Damaged packets are skipped as players skip them: the rest decodes as the ffmpeg command
// decodes it, and the warning comes once however many packets were skipped.
TEST(FfmpegPlatformTest, DamagedDataIsSkippedWithOneWarning) {
  const auto tone = [](const char* name, const char* codec) {
    return ReadFileBytes(MakeFixture(name, Args(ToneSource(2, 44100, 0.5, "stereo"), {"-c:a", codec})));
  };
  const std::string flac = tone("damage.flac", "flac");
  const std::string adts = tone("damage.aac", "aac");
  const std::string ts = tone("damage.ts", "mp2");
  struct Case {
    const char* name;
    std::string bytes;
    bool warns;
  };
  const Case cases[] = {
      {"frames.flac", Overwrite(flac, flac.size() / 2, 100), true},
      {"two-places.flac", Overwrite(Overwrite(flac, flac.size() / 3, 50), 2 * flac.size() / 3, 50), true},
      {"frames.aac", Overwrite(adts, adts.size() / 2, 200), true},
      {"frames.ts", Overwrite(ts, ts.size() / 2, 1000), true},
      // A recording that starts in the middle of a frame.
      {"cut.aac", adts.substr(301), false},
      {"cut.ts", ts.substr(188 * 5 + 50), false},
      {"truncated.flac", flac.substr(0, flac.size() / 2 + 7), true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFileBytes(dir / c.name, c.bytes);
    const Decoded d = DecodeWithReader(dir / c.name);
    ASSERT_TRUE(d.opened) << c.name << ": " << d.err;
    EXPECT_EQ(d.last, ReadStatus::EndOfStream) << c.name;
    EXPECT_EQ(d.err, c.warns ? "Warning: Skipped damaged audio data.\n" : "") << c.name;
    SCOPED_TRACE(c.name);
    ExpectSamePcm(d.pcm, ReferenceDecodeS16(dir / c.name), 2);
  }
}

// The output is never resampled or remixed, so a stream that changes its channel count part-way
// ends there with a failed read; what came before is delivered unchanged.
TEST(FfmpegPlatformTest, ChannelCountChangeEndsTheStreamWithAFailedRead) {
  const std::string stereoPath = MakeFixture("change_stereo.aac", Args(ToneSource(2, 44100, 0.5, "stereo"), {"-c:a", "aac"}));
  const std::string mono = ReadFileBytes(MakeFixture("change_mono.aac", Args(ToneSource(1, 44100, 0.5, "mono"), {"-c:a", "aac"})));
  TempDir dir;
  WriteFileBytes(dir / "change.aac", ReadFileBytes(stereoPath) + mono);
  const Decoded d = DecodeWithReader(dir / "change.aac");
  ASSERT_TRUE(d.opened) << d.err;
  EXPECT_EQ(d.format.channelCount, 2u);
  EXPECT_EQ(d.last, ReadStatus::ReadFailed);
  EXPECT_EQ(d.err, "Failed to read sample.\n");
  const std::string stereo = ReferenceDecodeS16(stereoPath);
  ASSERT_GE(d.pcm.size(), stereo.size());
  ExpectSamePcm(d.pcm.substr(0, stereo.size()), stereo, 2);
}

TEST(FfmpegPlatformTest, DurationIsAbsentWhenTheContainerHasNone) {
  // A raw stream piped through a FIFO has no size and no duration to estimate from it.
  std::signal(SIGPIPE, SIG_IGN);  // should the reader stop early, the writer must not die of it
  TempDir dir;
  const std::string fifo = dir / "stream.g722";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes =
      ReadFileBytes(MakeFixture("fifo.g722", Args(ToneSource(1, 16000, 0.3, "mono"), {"-c:a", "g722"})));
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(fd);
    }
  });
  AudioStreamReader reader(FfmpegMediaPlatform());
  const bool opened = reader.Open(fifo);
  EXPECT_TRUE(opened);
  if (opened) {
    EXPECT_EQ(reader.ReadDuration(), 0.0);
    PcmBuffer buffer;
    while (reader.ReadNextBuffer(&buffer) == ReadStatus::BufferReady) reader.ReturnBuffer();
    reader.Close();
  }
  writer.join();
}

}  // namespace
