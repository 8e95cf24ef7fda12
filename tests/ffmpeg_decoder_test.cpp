// The decoder on FFmpeg, through the audio stream reader, on fixtures made with the ffmpeg
// command: format, duration, samples and messages, compared with an independent decode of the same
// file.

#include "decode/ffmpeg_decoder.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decode/audio_stream_reader.h"
#include "support/damaged_media.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace {

struct Decoded {
  bool opened = false;
  StreamFormat format;
  double duration = 0.0;
  std::string pcm;
  ReadStatus last = ReadStatus::ReadFailed;
  std::string err;  // everything printed on standard error
};

// Runs the reader the way the extraction run does. Also checks that every thread the decoder
// started has ended once the reader is closed.
Decoded DecodeWithReader(const std::string& path, const FfmpegDecoder::Options& options = {}) {
  Decoded d;
  const int threadsBefore = ThreadCount();
  FfmpegDecoder decoder(options);
  AudioStreamReader reader(decoder);
  ::testing::internal::CaptureStderr();
  d.opened = reader.Open(path);
  if (d.opened) {
    d.format = reader.Format();
    d.duration = reader.ReadDuration();
    PcmBuffer buffer;
    while ((d.last = reader.ReadNextBuffer(&buffer)) == ReadStatus::BufferReady) {
      d.pcm.append(reinterpret_cast<const char*>(buffer.data), buffer.currentLength);
      reader.ReturnBuffer();
    }
    reader.Close();
  }
  d.err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ThreadCountReturnsTo(threadsBefore)) << path;
  return d;
}

std::int16_t SampleAt(const std::string& s, std::size_t byte) {
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(s[byte]) | static_cast<std::uint8_t>(s[byte + 1]) << 8);
}

// Bit-exact comparison of interleaved 16-bit PCM; a mismatch names the first frame and channel.
void ExpectSamePcm(const std::string& actual, const std::string& expected, unsigned channels) {
  ASSERT_GT(channels, 0u);
  const std::size_t frameBytes = 2 * channels;
  const std::size_t common = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i + 1 < common; i += 2) {
    if (actual[i] != expected[i] || actual[i + 1] != expected[i + 1]) {
      ADD_FAILURE() << "first difference at frame " << i / frameBytes << ", channel " << (i % frameBytes) / 2 + 1
                    << ": got " << SampleAt(actual, i) << ", expected " << SampleAt(expected, i);
      return;
    }
  }
  EXPECT_EQ(actual.size(), expected.size()) << "frames: got " << actual.size() / frameBytes << ", expected "
                                            << expected.size() / frameBytes;
}

// `actual` and `expected` agree except in one stretch of at most `maxOddFrames` frames in each:
// the frames before it and the frames after it are bit-exact.
void ExpectSameButOneStretch(const std::string& actual, const std::string& expected, unsigned channels,
                             std::size_t maxOddFrames) {
  const std::size_t common = std::min(actual.size(), expected.size());
  std::size_t prefix = 0;
  while (prefix < common && actual[prefix] == expected[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < common - prefix && actual[actual.size() - 1 - suffix] == expected[expected.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t frameBytes = 2 * channels;
  EXPECT_LE(actual.size() - prefix - suffix, maxOddFrames * frameBytes)
      << "ours: " << actual.size() / frameBytes << " frames, the same as the reference's for the first "
      << prefix / frameBytes << " and the last " << suffix / frameBytes;
  EXPECT_LE(expected.size() - prefix - suffix, maxOddFrames * frameBytes)
      << "reference: " << expected.size() / frameBytes << " frames";
}

std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The ffmpeg command's decode with output options of its own, such as {"-ac", "2"}.
std::string ReferenceDecodeS16With(const std::string& path, const std::vector<std::string>& outputOptions) {
  const ProcessResult r =
      RunProcess(Args(Args({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path, "-map", "0:a:0"},
                           outputOptions),
                      {"-f", "s16le", "-acodec", "pcm_s16le", "-"}));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out;
}

std::string ToneFixture(const std::string& name, int channels, int rate, double seconds, const std::string& layout,
                        const std::string& codec) {
  return MakeFixture(name, Args(ToneSource(channels, rate, seconds, layout), {"-c:a", codec}));
}

const std::string& ToneWav() {
  static const std::string path = ToneFixture("safety_tone.wav", 2, 44100, 0.3, "stereo", "pcm_s16le");
  return path;
}

// `err` without the clip count that lossy codecs earn now and then: an AAC encoder's output of
// a tone at 80 % of full scale overshoots full scale at its first frames.
std::string WithoutClipWarning(const std::string& err) {
  const std::string tail = " samples were clipped to the 16-bit range.";
  std::string kept;
  for (std::size_t start = 0, end; start < err.size(); start = end + 1) {
    end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    const bool clipLine = line.compare(0, 9, "Warning: ") == 0 && line.size() > tail.size() &&
                          line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    if (!clipLine) kept += line + (end < err.size() ? "\n" : "");
  }
  return kept;
}

// The lines of `err` that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& err, const std::string& prefix) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < err.size(); start = end + 1) {
    end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    if (err.compare(start, prefix.size(), prefix) == 0) lines.push_back(err.substr(start, end - start));
  }
  return lines;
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
  EXPECT_EQ(WithoutClipWarning(d.err), "");  // FFmpeg's own log output stays silent
  EXPECT_EQ(d.last, ReadStatus::EndOfStream);
  EXPECT_EQ(d.format.channelCount, c.format.channelCount);
  EXPECT_EQ(d.format.sampleRate, c.format.sampleRate);
  EXPECT_EQ(d.format.bitsPerSample, 16u);
  EXPECT_NEAR(d.duration, c.duration, c.durationTolerance);
  ExpectSamePcm(d.pcm, ReferenceDecodeS16(path), c.format.channelCount);
  EXPECT_GT(d.pcm.size(), 0u);
}

std::string ParamName(const char* name) {
  std::string n = name;
  for (char& ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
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
        FixtureCase{"aac_51.m4a", Args(ToneSource(6, 48000, 0.5, "5.1"), {"-c:a", "aac"}), {6, 48000, 16}, 0.5, 0.05},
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
    [](const ::testing::TestParamInfo<FixtureCase>& info) { return ParamName(info.param.name); });

}  // namespace

namespace {

std::string PseudoRandomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Stereo ADTS AAC whose frame headers are intact and whose payloads are random.
std::string AllDamagedAac(const TempDir& dir) {
  const std::string adts = ReadFileBytes(ToneFixture("undamaged.aac", 2, 44100, 0.5, "stereo", "aac"));
  WriteFileBytes(dir / "damaged.aac", WithRandomAdtsPayloads(adts, 1234));
  return dir / "damaged.aac";
}

// A WAV file whose header is patched at `offset` with `values` (bytes).
std::string PatchedWav(const TempDir& dir, const std::string& fixture, std::size_t offset,
                       std::vector<std::uint8_t> values) {
  std::string bytes = ReadFileBytes(fixture);
  for (std::size_t i = 0; i < values.size(); ++i) bytes[offset + i] = static_cast<char>(values[i]);
  WriteFileBytes(dir / "patched.wav", bytes);
  return dir / "patched.wav";
}

struct OpenFailureCase {
  const char* name;
  std::string (*input)(const TempDir& dir);
  const char* sentence;
  const char* reason;  // nullptr: whatever FFmpeg says
};

class FfmpegOpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

// Each step of opening that can fail on real input, reached with a fixture: the reader's sentence,
// then the input and FFmpeg's text (or ours) for what went wrong. (Lists of other files are below.)
TEST_P(FfmpegOpenFailureTest, ReportsTheStepAndTheCause) {
  const OpenFailureCase& c = GetParam();
  TempDir dir;
  const std::string path = c.input(dir);
  const Decoded d = DecodeWithReader(path);
  EXPECT_FALSE(d.opened);
  const std::string start = std::string(c.sentence) + "\n  " + path + ": ";
  if (c.reason != nullptr) {
    EXPECT_EQ(d.err, start + c.reason + "\n");
  } else {
    EXPECT_EQ(d.err.compare(0, start.size(), start), 0) << d.err;
    EXPECT_GT(d.err.size(), start.size() + 1);
    EXPECT_EQ(std::count(d.err.begin(), d.err.end(), '\n'), 2) << d.err;
  }
}

constexpr const char* kCannotRead = "Failed to create source reader.";
constexpr const char* kNoUsableAudio = "Failed to set media type.";
constexpr const char* kInvalidData = "Invalid data found when processing input";

INSTANTIATE_TEST_SUITE_P(
    Inputs, FfmpegOpenFailureTest,
    ::testing::Values(
        OpenFailureCase{"Missing", [](const TempDir& dir) { return dir / "missing.wav"; }, kCannotRead,
                        "No such file or directory"},
        OpenFailureCase{"Directory",
                        [](const TempDir& dir) {
                          mkdir((dir / "folder.wav").c_str(), 0755);
                          return dir / "folder.wav";
                        },
                        kCannotRead, "Is a directory"},
        OpenFailureCase{"Empty",
                        [](const TempDir& dir) {
                          WriteFileBytes(dir / "empty.wav", "");
                          return dir / "empty.wav";
                        },
                        kCannotRead, kInvalidData},
        OpenFailureCase{"Text",
                        [](const TempDir& dir) {
                          WriteFileBytes(dir / "notes.txt", "Quillory splits the audio of a media file.\nLine two.\n");
                          return dir / "notes.txt";
                        },
                        kCannotRead, kInvalidData},
        OpenFailureCase{"RandomBytesNamedMp3",
                        [](const TempDir& dir) {
                          WriteFileBytes(dir / "random.mp3", PseudoRandomBytes(64 * 1024));
                          return dir / "random.mp3";
                        },
                        kCannotRead, nullptr},
        OpenFailureCase{"VideoOnly",
                        [](const TempDir&) {
                          return MakeFixture("video_only.mp4",
                                             {"-f", "lavfi", "-i", "color=c=blue:s=64x64:r=10:d=0.3", "-c:v", "mpeg4"});
                        },
                        kNoUsableAudio, "no audio stream"},
        // The format tag (bytes 20-21) names a codec that nothing knows.
        OpenFailureCase{"UnknownCodec", [](const TempDir& dir) { return PatchedWav(dir, ToneWav(), 20, {0x77, 0x77}); },
                        kNoUsableAudio, "no decoder for codec tag 0x7777"},
        // IMA ADPCM with 3 channels (bytes 22-23): its decoder refuses more than 2.
        OpenFailureCase{"DecoderRefusesTheStream",
                        [](const TempDir& dir) {
                          const std::string adpcm = ToneFixture("adpcm.wav", 2, 22050, 0.3, "stereo", "adpcm_ima_wav");
                          return PatchedWav(dir, adpcm, 22, {3, 0});
                        },
                        kNoUsableAudio, "Invalid argument"},
        OpenFailureCase{"NothingDecodes", AllDamagedAac, kNoUsableAudio,
                        "no audio could be decoded: Invalid data found when processing input"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// No packets at all is not damage: the stream is simply empty, and the run makes empty files.
TEST(FfmpegDecoderTest, AnEmptyStreamOpensAndEndsAtOnce) {
  const std::string empty =
      MakeFixture("header_only.wav", Args(ToneSource(2, 44100, 0.5, "stereo"), {"-t", "0", "-c:a", "pcm_s16le"}));
  const Decoded d = DecodeWithReader(empty);
  ASSERT_TRUE(d.opened) << d.err;
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(d.format.channelCount, 2u);
  EXPECT_EQ(d.format.sampleRate, 44100u);
  EXPECT_EQ(d.last, ReadStatus::EndOfStream);
  EXPECT_EQ(d.pcm, "");
}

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

TEST(FfmpegDecoderTest, ListsThatNameOtherFilesAreNotFollowed) {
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
    EXPECT_FALSE(watch.Opened()) << c.name << " made the decoder open the file it names";
    EXPECT_FALSE(d.opened) << c.name;
    EXPECT_EQ(d.err, "Failed to create source reader.\n  " + dir / c.name +
                         ": a playlist refers to other files, which are not opened\n");
  }
}

// A name that looks like a protocol or a URL is still just the name of a file.
TEST(FfmpegDecoderTest, NamesAreNeverParsedAsUrls) {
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
  EXPECT_EQ(DecodeWithReader("concat:x|http:x").err,
            "Failed to create source reader.\n  concat:x|http:x: No such file or directory\n");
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
TEST(FfmpegDecoderTest, DamagedDataIsSkippedWithOneWarning) {
  const auto tone = [](const char* name, const char* codec) {
    return ReadFileBytes(ToneFixture(name, 2, 44100, 0.5, "stereo", codec));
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
    EXPECT_EQ(WithoutClipWarning(d.err), c.warns ? "Warning: Skipped damaged audio data.\n" : "") << c.name;
    SCOPED_TRACE(c.name);
    ExpectSamePcm(d.pcm, ReferenceDecodeS16(dir / c.name), 2);
  }
}

// A two-stream Ogg file followed by another one: FFmpeg cannot follow a chain of files with more
// than one stream, and says so in the middle of the input. Everything before is delivered.
TEST(FfmpegDecoderTest, ReadErrorPartWayReportsItsCauseAfterTheAudioBeforeIt) {
  const auto twoStreams = [](const char* name, int first, int second) {
    return MakeFixture(name, {"-f", "lavfi", "-i", "sine=f=" + std::to_string(first) + ":d=0.5", "-f", "lavfi", "-i",
                              "sine=f=" + std::to_string(second) + ":d=0.5", "-map", "0", "-map", "1", "-c:a",
                              "libvorbis"});
  };
  const std::string firstLink = twoStreams("link1.ogg", 440, 660);
  TempDir dir;
  WriteFileBytes(dir / "chained.ogg", ReadFileBytes(firstLink) + ReadFileBytes(twoStreams("link2.ogg", 550, 770)));
  const Decoded d = DecodeWithReader(dir / "chained.ogg");
  ASSERT_TRUE(d.opened) << d.err;
  EXPECT_EQ(d.last, ReadStatus::ReadFailed);
  EXPECT_EQ(d.err, "Failed to read sample.\n  " + dir / "chained.ogg" +
                       ": Not yet implemented in FFmpeg, patches welcome\n");
  ExpectSamePcm(d.pcm, ReferenceDecodeS16(firstLink), 1);
}

TEST(FfmpegDecoderTest, DurationIsAbsentWhenTheContainerHasNone) {
  // A raw stream piped through a FIFO has no size and no duration to estimate from it.
  std::signal(SIGPIPE, SIG_IGN);  // should the reader stop early, the writer must not die of it
  TempDir dir;
  const std::string fifo = dir / "stream.g722";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = ReadFileBytes(ToneFixture("fifo.g722", 1, 16000, 0.3, "mono", "g722"));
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
  FfmpegDecoder decoder;
  AudioStreamReader reader(decoder);
  const bool opened = reader.Open(fifo);
  EXPECT_TRUE(opened);
  if (opened) {
    EXPECT_EQ(reader.ReadDuration(), 0.0);
    PcmBuffer buffer;
    ReadStatus status;
    while ((status = reader.ReadNextBuffer(&buffer)) == ReadStatus::BufferReady) reader.ReturnBuffer();
    EXPECT_EQ(status, ReadStatus::EndOfStream);
  }
  writer.join();
}

// A film whose audio ends before its picture: the progress follows the audio and reaches 100 %
// when the audio does, instead of jumping there from two thirds.
TEST(FfmpegDecoderTest, ProgressFollowsTheAudioStreamsOwnDuration) {
  const std::string film =
      MakeFixture("long_video.mp4", Args(Args({"-f", "lavfi", "-i", "color=c=red:s=64x64:r=10:d=3"},
                                              ToneSource(2, 44100, 1.0, "stereo")),
                                         {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac"}));
  EXPECT_NEAR(DecodeWithReader(film).duration, 1.0, 0.05);

  TempDir out;
  const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, film, out.path()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::string prefix = "[Progress] Processing: ";
  double beforeFull = -1.0;
  for (std::size_t start = 0, end; (end = r.out.find('\r', start)) != std::string::npos; start = end + 1) {
    const std::string line = r.out.substr(start, end - start);
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    const double percent = std::stod(line.substr(prefix.size()));
    if (percent >= 100.0) break;
    beforeFull = percent;
  }
  EXPECT_GE(beforeFull, 95.0) << r.out;
}

}  // namespace

namespace {

// Streams whose frames change format part-way: frames in another channel layout or rate are
// converted to the stream's format, one warning names the first change, and the read goes on.

constexpr const char* kChangeWarning = "Warning: Audio format changes at ";

// `parts` one after the other in `dir` / `name`, as a recorder or a careless cut would join them.
std::string Joined(const TempDir& dir, const std::string& name, const std::vector<std::string>& parts) {
  std::string bytes;
  for (const std::string& part : parts) bytes += ReadFileBytes(part);
  WriteFileBytes(dir / name, bytes);
  return dir / name;
}

// The warnings about format changes in `err`: exactly one is expected.
std::string OneFormatWarning(const std::string& err) {
  const std::vector<std::string> warnings = LinesStartingWith(err, kChangeWarning);
  EXPECT_EQ(warnings.size(), 1u) << err;
  return warnings.empty() ? std::string() : warnings.front();
}

TEST(FormatChangeTest, OneDamagedMp3FrameHeaderCostsOnlyThatFrame) {
  TempDir dir;
  const std::string mp3 = ToneFixture("change.mp3", 2, 44100, 2.0, "stereo", "libmp3lame");
  WriteFileBytes(dir / "damaged.mp3", WithMiddleMp3FrameAt48k(ReadFileBytes(mp3)));
  const Decoded d = DecodeWithReader(dir / "damaged.mp3");
  ASSERT_TRUE(d.opened) << d.err;
  EXPECT_EQ(d.last, ReadStatus::EndOfStream);
  EXPECT_EQ(d.format.sampleRate, 44100u);
  EXPECT_EQ(d.format.channelCount, 2u);
  EXPECT_NE(OneFormatWarning(d.err).find(" from 44100 Hz stereo to 48000 Hz stereo;"), std::string::npos);
  // The odd frame is resampled (here and in the reference, each in its own way); every other
  // frame is bit-exact.
  ExpectSameButOneStretch(d.pcm, ReferenceDecodeS16(dir / "damaged.mp3"), 2, 1152);
}

TEST(FormatChangeTest, StereoThenSurroundAc3KeepsBothPartsInStereo) {
  TempDir dir;
  const std::string stereo = ToneFixture("change_stereo.ac3", 2, 48000, 1.5, "stereo", "ac3");
  const std::string surround = ToneFixture("change_51.ac3", 6, 48000, 0.5, "5.1", "ac3");
  const std::string broadcast = Joined(dir, "broadcast.ac3", {stereo, surround});
  const Decoded d = DecodeWithReader(broadcast);
  ASSERT_TRUE(d.opened) << d.err;
  EXPECT_EQ(d.last, ReadStatus::EndOfStream);
  EXPECT_EQ(d.format.channelCount, 2u);
  EXPECT_EQ(d.format.sampleRate, 48000u);
  // 47 frames of 1536 samples before the change.
  EXPECT_EQ(d.err, std::string(kChangeWarning) +
                       "0:00:01.504 from 48000 Hz stereo to 48000 Hz 5.1(side); parts in another format are converted "
                       "to 48000 Hz stereo.\n");
  // The stereo part is the stereo file's decode, bit for bit; the 5.1 part is all there, down-mixed
  // as the ffmpeg command down-mixes it.
  const std::string stereoPcm = ReferenceDecodeS16(stereo);
  const std::size_t surroundFrames = ReferenceDecodeS16(surround).size() / 12;
  ASSERT_EQ(d.pcm.size(), stereoPcm.size() + surroundFrames * 4);
  ExpectSamePcm(d.pcm.substr(0, stereoPcm.size()), stereoPcm, 2);
  ExpectSamePcm(d.pcm, ReferenceDecodeS16(broadcast), 2);
}

// One 5.1 frame before a stereo programme does not make the run 5.1: the format is the one most
// of the first half second has.
TEST(FormatChangeTest, AnOddFirstFrameDoesNotDecideTheFormat) {
  TempDir dir;
  const std::string oneFrame = ToneFixture("one_frame_51.ac3", 6, 48000, 0.032, "5.1", "ac3");
  const std::string stereo = ToneFixture("after_one_frame.ac3", 2, 48000, 1.5, "stereo", "ac3");
  const std::string oddStart = Joined(dir, "odd_start.ac3", {oneFrame, stereo});
  const Decoded d = DecodeWithReader(oddStart);
  ASSERT_TRUE(d.opened) << d.err;
  EXPECT_EQ(d.format.channelCount, 2u);
  EXPECT_EQ(OneFormatWarning(d.err).substr(0, std::strlen(kChangeWarning) + 11),
            std::string(kChangeWarning) + "0:00:00.000");
  // The ffmpeg command keeps the first frame's 5.1; asked for stereo, it down-mixes that frame
  // and keeps the others, as we do.
  ExpectSamePcm(d.pcm, ReferenceDecodeS16With(oddStart, {"-ac", "2"}), 2);
  EXPECT_EQ(d.pcm.size(), ReferenceDecodeS16(stereo).size() + 1536 * 4);
}

// A chain of two Ogg Vorbis files, 44.1 kHz then 22.05 kHz: the second is resampled, not lost.
TEST(FormatChangeTest, ChainedOggAtAnotherRateIsResampled) {
  TempDir dir;
  const std::string first = ToneFixture("chain_44k.ogg", 1, 44100, 1.0, "mono", "libvorbis");
  const std::string chain =
      Joined(dir, "chain.ogg", {first, ToneFixture("chain_22k.ogg", 1, 22050, 1.0, "mono", "libvorbis")});
  const Decoded d = DecodeWithReader(chain);
  ASSERT_TRUE(d.opened) << d.err;
  EXPECT_EQ(d.last, ReadStatus::EndOfStream);
  EXPECT_EQ(d.format.sampleRate, 44100u);
  EXPECT_NE(OneFormatWarning(d.err).find(" from 44100 Hz mono to 22050 Hz mono;"), std::string::npos);
  const std::string firstPcm = ReferenceDecodeS16(first);
  ExpectSamePcm(d.pcm.substr(0, firstPcm.size()), firstPcm, 1);
  // The second link resampled: as long as in the ffmpeg command's decode of the chain, which
  // resamples it too.
  ExpectSameButOneStretch(d.pcm, ReferenceDecodeS16(chain), 1, 512);
}

// Stereo ADTS AAC followed by mono: the mono part comes out in both channels.
TEST(FormatChangeTest, ChannelCountChangeKeepsTheFirstPartsChannels) {
  const std::string stereoPath = ToneFixture("change_stereo.aac", 2, 44100, 1.5, "stereo", "aac");
  const std::string monoPath = ToneFixture("change_mono.aac", 1, 44100, 0.5, "mono", "aac");
  TempDir dir;
  const Decoded d = DecodeWithReader(Joined(dir, "change.aac", {stereoPath, monoPath}));
  ASSERT_TRUE(d.opened) << d.err;
  EXPECT_EQ(d.format.channelCount, 2u);
  EXPECT_EQ(d.last, ReadStatus::EndOfStream);
  OneFormatWarning(d.err);
  const std::string stereo = ReferenceDecodeS16(stereoPath);
  const std::size_t monoFrames = ReferenceDecodeS16(monoPath).size() / 2;
  ASSERT_EQ(d.pcm.size(), stereo.size() + monoFrames * 4);
  ExpectSamePcm(d.pcm.substr(0, stereo.size()), stereo, 2);
}

}  // namespace

namespace {

// Sources louder than full scale: the 16-bit samples are what the ffmpeg command writes, and the
// warning counts exactly the samples whose value lay outside the 16-bit range, counted here on an
// independent float decode.
struct ClipCase {
  const char* name;
  const char* codec;
  const char* layout;
  int channels;
  const char* referenceFormat;  // what the independent decode writes: f32le or f64le
};

class ClippingTest : public ::testing::TestWithParam<ClipCase> {};

std::uint64_t CountOutOfRange(const std::string& bytes, bool isDouble) {
  std::uint64_t count = 0;
  const std::size_t size = isDouble ? 8 : 4;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    double x;
    if (isDouble) {
      std::memcpy(&x, bytes.data() + at, 8);
    } else {
      float f;
      std::memcpy(&f, bytes.data() + at, 4);
      x = f;
    }
    count += x * 32768 >= 32767.5 || x * 32768 < -32768.5 ? 1 : 0;
  }
  return count;
}

TEST_P(ClippingTest, CountsTheClippedSamplesOnceAtTheEnd) {
  const ClipCase& c = GetParam();
  std::string exprs;
  for (int k = 0; k < c.channels; ++k) {
    exprs += std::string(k > 0 ? "|" : "") + (k % 2 == 0 ? "1.5" : "0.9") + "*sin(" + std::to_string(300 + 110 * k) +
             "*2*PI*t)";
  }
  const std::string path = MakeFixture(
      c.name, {"-f", "lavfi", "-i", "aevalsrc=exprs=" + exprs + ":s=48000:d=0.5:c=" + c.layout, "-c:a", c.codec});
  const Decoded d = DecodeWithReader(path);
  ASSERT_TRUE(d.opened) << d.err;
  ExpectSamePcm(d.pcm, ReferenceDecodeS16(path), static_cast<unsigned>(c.channels));

  const std::string format = c.referenceFormat;
  const ProcessResult floats = RunProcess({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path,
                                           "-map", "0:a:0", "-f", format, "-acodec", "pcm_" + format, "-"});
  ASSERT_EQ(floats.exitStatus, 0) << floats.err;
  const std::uint64_t clipped = CountOutOfRange(floats.out, format == "f64le");
  ASSERT_GT(clipped, 0u);
  EXPECT_EQ(d.err, "Warning: " + std::to_string(clipped) + " samples were clipped to the 16-bit range.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ClippingTest,
    ::testing::Values(ClipCase{"hot_float.wav", "pcm_f32le", "stereo", 2, "f32le"},
                      ClipCase{"hot_double_51.wav", "pcm_f64le", "5.1", 6, "f64le"},
                      // Planar float: 5.1 through our own conversion, stereo through libswresample's.
                      ClipCase{"hot_51.m4a", "aac", "5.1", 6, "f32le"},
                      ClipCase{"hot_stereo.mp3", "libmp3lame", "stereo", 2, "f32le"}),
    [](const auto& info) { return ParamName(info.param.name); });

}  // namespace
