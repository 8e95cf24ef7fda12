// Decoding on threads against one decoder on the caller's thread, on real files of every codec:
// the same 16-bit bytes in the same order, the same format and duration, the same end, and the
// same warnings. The groups are made a few packets long, so that a few seconds of audio cross
// dozens of group starts, and in most runs every group that has a preroll is decoded after it by
// a decoder of its own, so that each of those starts really rebuilds the decoder's state from its
// preroll instead of taking over the decoder of the group before.

#include "decode/ffmpeg_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/damaged_media.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace {

using BlockStatus = AudioDecoder::BlockStatus;
using OpenStatus = AudioDecoder::OpenStatus;

struct Decoding {
  AudioDecoder::OpenResult open;
  StreamFormat format;
  double duration = 0.0;
  std::string pcm;  // every block, in order
  AudioDecoder::BlockResult end;
  std::string err;           // everything printed on standard error
  bool threadsRan = false;   // the decoder had threads of its own once it was open
  bool threadsLeft = false;  // threads of the decoder's were still there after Close
};

Decoding DecodeAll(const std::string& path, const FfmpegDecoder::Options& options) {
  Decoding d;
  const int threadsBefore = ThreadCount();
  FfmpegDecoder decoder(options);
  ::testing::internal::CaptureStderr();
  d.open = decoder.Open(path);
  if (d.open.status == OpenStatus::Opened) {
    d.threadsRan = ThreadCount() > threadsBefore;
    d.format = decoder.Format();
    d.duration = decoder.DurationSeconds();
    PcmBuffer block;
    while ((d.end = decoder.NextBlock(&block)).status == BlockStatus::Block) {
      d.pcm.append(reinterpret_cast<const char*>(block.data), block.currentLength);
    }
    decoder.Close();
  }
  d.err = ::testing::internal::GetCapturedStderr();
  d.threadsLeft = !ThreadCountReturnsTo(threadsBefore);
  return d;
}

// Fails at the first byte where two decodes of interleaved 16-bit PCM part, naming its frame and
// channel, or at the end of the shorter one.
void ExpectSameBytes(const std::string& actual, const std::string& expected, unsigned channels) {
  const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (parted.first == actual.end() && parted.second == expected.end()) return;
  const auto at = static_cast<std::size_t>(parted.first - actual.begin());
  const std::size_t frameBytes = 2 * std::max(channels, 1u);
  ADD_FAILURE() << "the decodes part at byte " << at << " (frame " << at / frameBytes << ", channel "
                << at % frameBytes / 2 + 1 << "); " << actual.size() << " bytes on threads, " << expected.size()
                << " on the caller's thread";
}

// Whether the ffmpeg command here can make a fixture with `encoder`.
bool HasEncoder(const std::string& encoder) {
  static const std::string list = RunProcess({"ffmpeg", "-hide_banner", "-encoders"}).out;
  return list.find(" " + encoder + " ") != std::string::npos;
}

std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lavfi arguments for `channels` channels (a different tone in each) that swell and fade over noise
// bursts: a lossy encoder spends its bits unevenly on them (an MP3 encoder fills and drains its bit
// reservoir), so frames differ in size and in what they carry. The peaks reach 0.8 times `gain`
// of full scale.
std::vector<std::string> Programme(int channels, int rate, double seconds, const std::string& layout,
                                   double gain = 1.0) {
  std::string exprs;
  for (int k = 0; k < channels; ++k) {
    const std::string n = std::to_string(k);
    exprs += (k > 0 ? "|" : "") + std::to_string(gain) + "*(0.55*sin(" + std::to_string(300 + 110 * k) +
             "*2*PI*t)*(0.7+0.3*sin(" + std::to_string(2 + k) + "*t))+0.25*(random(" + n + ")-0.5)*(1+sin(" +
             std::to_string(3 + k) + "*PI*t)))";
  }
  return {"-f", "lavfi", "-i",
          "aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds) + ":c=" + layout};
}

std::string Stereo(const std::string& name, const std::vector<std::string>& output, int rate = 44100) {
  return MakeFixture(name, Args(Programme(2, rate, 4.0, "stereo"), output));
}

const std::vector<std::string> kMp3At128k = {"-c:a", "libmp3lame", "-b:a", "128k"};

// A copy of the fixture `path` in `dir`, changed by `change`.
std::string Changed(const TempDir& dir, const std::string& path,
                    const std::function<std::string(std::string)>& change) {
  const std::string name = path.substr(path.rfind('/') + 1);
  WriteFileBytes(dir / name, change(ReadFileBytes(path)));
  return dir / name;
}

std::string DamagedMp3(const TempDir& dir, Mp3FramePart part) {
  return Changed(dir, Stereo("128k.mp3", kMp3At128k),
                 [part](std::string mp3) { return WithMiddleMp3FrameDamaged(std::move(mp3), part, 7); });
}

// 2000 bytes in the middle of the file replaced.
std::string DamagedInTheMiddle(const TempDir& dir, const std::string& path) {
  return Changed(dir, path, [](std::string bytes) {
    const std::size_t middle = bytes.size() / 2;
    return WithBytesReplaced(std::move(bytes), middle, 2000, 11);
  });
}

// A chain of Ogg Vorbis files: one whose first stream is 44.1 kHz mono and, when `secondStream`,
// has a second stream, then one at 22.05 kHz.
std::string ChainedOgg(const TempDir& dir, bool secondStream) {
  std::vector<std::string> first = Args(Programme(1, 44100, 3.0, "mono"), {"-c:a", "libvorbis"});
  if (secondStream) {
    first = Args(Args(Programme(1, 44100, 3.0, "mono"), Programme(1, 44100, 3.0, "mono")),
                 {"-map", "0", "-map", "1", "-c:a", "libvorbis"});
  }
  const std::string firstLink = MakeFixture(secondStream ? "two_streams.ogg" : "link_44k.ogg", first);
  const std::string secondLink =
      MakeFixture("link_22k.ogg", Args(Programme(1, 22050, 2.0, "mono"), {"-c:a", "libvorbis"}));
  WriteFileBytes(dir / "chain.ogg", ReadFileBytes(firstLink) + ReadFileBytes(secondLink));
  return dir / "chain.ogg";
}

constexpr const char* kDamageWarning = "Warning: Skipped damaged audio data.";
constexpr const char* kClipWarning = " samples were clipped to the 16-bit range.";
constexpr const char* kFormatWarning = "Warning: Audio format changes at ";

struct Case {
  Case(const char* name, std::vector<std::string> encoders, std::function<std::string(const TempDir& dir)> input,
       std::string warning = "", BlockStatus end = BlockStatus::End)
      : name(name), encoders(std::move(encoders)), input(std::move(input)), warning(std::move(warning)), end(end) {}

  const char* name;
  std::vector<std::string> encoders;  // the ffmpeg command's encoders that make the input
  std::function<std::string(const TempDir& dir)> input;
  // Text that the decode on the caller's thread prints: the damage, loudness or change that the
  // input is made to have. Empty: none.
  std::string warning;
  BlockStatus end;
};

// MP3, FLAC and Vorbis are cut into groups that fresh decoders decode after a preroll; the other
// codecs are cut too, but each group goes on with the decoder of the one before.
const Case kCases[] = {
    {"flac_16bit_stereo", {"flac"}, [](const TempDir&) { return Stereo("stereo.flac", {"-c:a", "flac"}); }},
    {"flac_24bit_5_1",
     {"flac"},
     [](const TempDir&) {
       return MakeFixture("s24_51.flac", Args(Programme(6, 48000, 3.0, "5.1"),
                                              {"-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}));
     }},
    {"flac_damaged",
     {"flac"},
     [](const TempDir& dir) { return DamagedInTheMiddle(dir, Stereo("stereo.flac", {"-c:a", "flac"})); },
     kDamageWarning},
    {"mp3_cbr_32k",
     {"libmp3lame"},
     [](const TempDir&) { return Stereo("32k.mp3", {"-c:a", "libmp3lame", "-b:a", "32k"}); }},
    {"mp3_cbr_128k", {"libmp3lame"}, [](const TempDir&) { return Stereo("128k.mp3", kMp3At128k); }},
    {"mp3_cbr_320k",
     {"libmp3lame"},
     [](const TempDir&) { return Stereo("320k.mp3", {"-c:a", "libmp3lame", "-b:a", "320k"}); }},
    {"mp3_vbr_q9",
     {"libmp3lame"},
     [](const TempDir&) { return Stereo("vbr.mp3", {"-c:a", "libmp3lame", "-q:a", "9"}); }},
    // MPEG-2.5: one granule a frame, a dozen bytes of main data in each, so that a preroll takes
    // dozens of frames; long enough for several groups that long.
    {"mp3_mono_8khz_8k",
     {"libmp3lame"},
     [](const TempDir&) {
       return MakeFixture("mono_8khz.mp3",
                          Args(Programme(1, 8000, 12.0, "mono"), {"-c:a", "libmp3lame", "-b:a", "8k"}));
     }},
    // Every file above has the LAME header that asks for the encoder's delay to be skipped at the
    // start and its padding at the end; this one ends in the middle of a frame, at 48 kHz.
    {"mp3_gapless_odd_length",
     {"libmp3lame"},
     [](const TempDir&) {
       return MakeFixture("gapless.mp3",
                          Args(Programme(2, 48000, 3.217, "stereo"), {"-c:a", "libmp3lame", "-b:a", "96k"}));
     }},
    {"mp3_without_info_header",
     {"libmp3lame"},
     [](const TempDir&) { return Stereo("no_xing.mp3", Args(kMp3At128k, {"-write_xing", "0"})); }},
    {"mp3_clipping",
     {"libmp3lame"},
     [](const TempDir&) { return MakeFixture("hot.mp3", Args(Programme(2, 44100, 4.0, "stereo", 1.5), kMp3At128k)); },
     kClipWarning},
    {"mp3_damaged_header", {"libmp3lame"}, [](const TempDir& dir) { return DamagedMp3(dir, Mp3FramePart::Header); }},
    {"mp3_damaged_side_info",
     {"libmp3lame"},
     [](const TempDir& dir) { return DamagedMp3(dir, Mp3FramePart::SideInformation); }},
    {"mp3_damaged_main_data",
     {"libmp3lame"},
     [](const TempDir& dir) { return DamagedMp3(dir, Mp3FramePart::MainData); }},
    {"mp3_one_frame_at_48khz",
     {"libmp3lame"},
     [](const TempDir& dir) { return Changed(dir, Stereo("128k.mp3", kMp3At128k), WithMiddleMp3FrameAt48k); },
     kFormatWarning},
    {"mp3_cut_short",
     {"libmp3lame"},
     [](const TempDir& dir) {
       return Changed(dir, Stereo("128k.mp3", kMp3At128k),
                      [](std::string mp3) { return mp3.substr(0, mp3.size() * 3 / 5 + 5); });
     },
     "Warning: The input ended after "},
    // Two files joined: the decoder's state for the stereo frames reaches back past any preroll.
    {"mp3_mono_then_stereo",
     {"libmp3lame"},
     [](const TempDir& dir) {
       const std::string mono = MakeFixture("mono.mp3", Args(Programme(1, 44100, 2.0, "mono"), kMp3At128k));
       WriteFileBytes(dir / "joined.mp3", ReadFileBytes(mono) + ReadFileBytes(Stereo("128k.mp3", kMp3At128k)));
       return dir / "joined.mp3";
     },
     kFormatWarning},
    {"vorbis_stereo", {"libvorbis"}, [](const TempDir&) { return Stereo("stereo.ogg", {"-c:a", "libvorbis"}); }},
    {"vorbis_5_1",
     {"libvorbis"},
     [](const TempDir&) {
       return MakeFixture("51.ogg", Args(Programme(6, 48000, 3.0, "5.1"), {"-c:a", "libvorbis"}));
     }},
    {"vorbis_clipping",
     {"libvorbis"},
     [](const TempDir&) {
       return MakeFixture("hot.ogg", Args(Programme(2, 44100, 4.0, "stereo", 1.5), {"-c:a", "libvorbis"}));
     },
     kClipWarning},
    // Pages that fail their checksum are dropped by the demuxer: packets go missing.
    {"vorbis_pages_lost",
     {"libvorbis"},
     [](const TempDir& dir) { return DamagedInTheMiddle(dir, Stereo("stereo.ogg", {"-c:a", "libvorbis"})); }},
    // A page that passes it with damaged packets: they reach the decoder, which rejects many of
    // them, so that some group starts find a preroll of which no packet decodes.
    {"vorbis_packets_damaged",
     {"libvorbis"},
     [](const TempDir& dir) {
       return Changed(dir, Stereo("stereo.ogg", {"-c:a", "libvorbis"}),
                      [](std::string ogg) { return WithOggPageBytesReplaced(std::move(ogg), 6000, 3); });
     },
     kDamageWarning},
    // The second file of the chain brings its headers and another rate.
    {"vorbis_chained_rates", {"libvorbis"}, [](const TempDir& dir) { return ChainedOgg(dir, false); }, kFormatWarning},
    // FFmpeg cannot follow a chain whose first file has two streams: the read fails after it.
    {"vorbis_read_error_part_way",
     {"libvorbis"},
     [](const TempDir& dir) { return ChainedOgg(dir, true); },
     "",
     BlockStatus::Failed},
    {"wma_v2", {"wmav2"}, [](const TempDir&) { return Stereo("stereo.wma", {"-c:a", "wmav2"}); }},
    {"aac_lc_stereo", {"aac"}, [](const TempDir&) { return Stereo("stereo.m4a", {"-c:a", "aac"}); }},
    {"aac_lc_5_1",
     {"aac"},
     [](const TempDir&) { return MakeFixture("51.m4a", Args(Programme(6, 48000, 3.0, "5.1"), {"-c:a", "aac"})); }},
    {"ac3_5_1",
     {"ac3"},
     [](const TempDir&) { return MakeFixture("51.ac3", Args(Programme(6, 48000, 3.0, "5.1"), {"-c:a", "ac3"})); }},
    {"eac3_stereo", {"eac3"}, [](const TempDir&) { return Stereo("stereo.eac3", {"-c:a", "eac3"}, 48000); }},
    {"opus_stereo", {"libopus"}, [](const TempDir&) { return Stereo("stereo.opus", {"-c:a", "libopus"}, 48000); }},
    {"pcm_wav", {"pcm_s16le"}, [](const TempDir&) { return Stereo("stereo.wav", {"-c:a", "pcm_s16le"}); }},
};

struct Mode {
  const char* name;
  FfmpegDecoder::Options options;
};

FfmpegDecoder::Options OnThreads(unsigned decoders, unsigned groupPackets, bool independentGroups) {
  FfmpegDecoder::Options options;
  options.decoders = decoders;
  options.groupPackets = groupPackets;
  options.independentGroups = independentGroups;
  return options;
}

// A group starts with a preroll only where the preroll is at most a quarter of the group's length,
// and waits for such a place up to four times the length asked for: FLAC (no preroll) and Vorbis
// (two packets) start fresh groups with the shortest groups, MP3 with longer ones, the longer the
// lower its bit rate.
const Mode kModes[] = {
    {"FourDecodersGroupsOf3", OnThreads(4, 3, true)},
    // The groups still decoded one after the other, each from its own preroll.
    {"OneDecoderGroupsOf8", OnThreads(1, 8, true)},
    {"FourDecodersGroupsOf16", OnThreads(4, 16, true)},
    // Decoders handed on to the next group whenever they are free in time, as in a real run.
    {"FourDecodersGroupsOf5HandedOn", OnThreads(4, 5, false)},
    {"Defaults", {}},
};

class ParallelDecodingTest : public ::testing::TestWithParam<std::tuple<Case, Mode>> {};

TEST_P(ParallelDecodingTest, GivesWhatOneDecoderGivesOnTheCallersThread) {
  const Case& c = std::get<0>(GetParam());
  const Mode& mode = std::get<1>(GetParam());
  for (const std::string& encoder : c.encoders) {
    if (!HasEncoder(encoder)) {
      GTEST_SKIP() << "the ffmpeg command here has no " << encoder << " encoder";
    }
  }
  TempDir dir;
  const std::string path = c.input(dir);
  FfmpegDecoder::Options alone;
  alone.callerThreadOnly = true;
  const Decoding expected = DecodeAll(path, alone);
  ASSERT_EQ(expected.open.status, OpenStatus::Opened) << expected.open.reason;
  EXPECT_EQ(expected.end.status, c.end) << expected.end.reason;
  EXPECT_NE(expected.err.find(c.warning), std::string::npos) << expected.err;
  EXPECT_GT(expected.pcm.size(), 0u);

  const Decoding d = DecodeAll(path, mode.options);
  ASSERT_EQ(d.open.status, OpenStatus::Opened) << d.open.reason;
  if (mode.options.decoders > 0) {
    EXPECT_TRUE(d.threadsRan) << "nothing was decoded on threads";
  }
  EXPECT_FALSE(d.threadsLeft) << "threads outlived Close";
  EXPECT_EQ(d.format.channelCount, expected.format.channelCount);
  EXPECT_EQ(d.format.sampleRate, expected.format.sampleRate);
  EXPECT_EQ(d.format.bitsPerSample, expected.format.bitsPerSample);
  EXPECT_EQ(d.duration, expected.duration);
  ExpectSameBytes(d.pcm, expected.pcm, expected.format.channelCount);
  EXPECT_EQ(d.end.status, expected.end.status);
  EXPECT_EQ(d.end.reason, expected.end.reason);
  EXPECT_EQ(d.err, expected.err);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParallelDecodingTest, ::testing::Combine(::testing::ValuesIn(kCases),
                                                                          ::testing::ValuesIn(kModes)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace

namespace {

// Closing part-way, while workers still decode the groups ahead and decoders wait for the groups
// after theirs: what was handed out is what one decoder gives, and no thread outlives the decoder,
// whether Close or the destructor ends it.
TEST(ParallelDecodingStopTest, EndsEveryThreadWhenClosedPartWay) {
  struct Input {
    const char* encoder;
    std::string (*make)();
  };
  const Input inputs[] = {
      {"libmp3lame", [] { return Stereo("128k.mp3", kMp3At128k); }},
      {"flac", [] { return Stereo("stereo.flac", {"-c:a", "flac"}); }},
      {"libvorbis", [] { return Stereo("stereo.ogg", {"-c:a", "libvorbis"}); }},
      {"aac", [] { return Stereo("stereo.m4a", {"-c:a", "aac"}); }},
  };
  struct Stop {
    int blocks;
    bool close;  // false: left to the destructor
  };
  const Stop stops[] = {{0, true}, {1, true}, {7, false}, {40, true}};
  for (const Input& input : inputs) {
    if (!HasEncoder(input.encoder)) continue;
    const std::string path = input.make();
    FfmpegDecoder::Options alone;
    alone.callerThreadOnly = true;
    const std::string expected = DecodeAll(path, alone).pcm;
    for (const Stop& stop : stops) {
      SCOPED_TRACE(path + " after " + std::to_string(stop.blocks) + " blocks");
      const int threadsBefore = ThreadCount();
      std::string pcm;
      {
        FfmpegDecoder decoder(OnThreads(4, 3, true));
        ASSERT_EQ(decoder.Open(path).status, OpenStatus::Opened);
        EXPECT_GT(ThreadCount(), threadsBefore);
        PcmBuffer block;
        for (int i = 0; i < stop.blocks && decoder.NextBlock(&block).status == BlockStatus::Block; ++i) {
          pcm.append(reinterpret_cast<const char*>(block.data), block.currentLength);
        }
        if (stop.close) decoder.Close();
      }
      EXPECT_TRUE(ThreadCountReturnsTo(threadsBefore));
      EXPECT_EQ(pcm.empty(), stop.blocks == 0);
      ExpectSameBytes(pcm, expected.substr(0, pcm.size()), 2);
    }
  }
}

}  // namespace
