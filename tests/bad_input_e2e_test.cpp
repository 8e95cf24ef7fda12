// The built tool on inputs that are damaged, cut short or not media at all, made by the tests
// from the good fixtures. Whatever the input, every run must keep the promises that
// PromiseViolations checks: it ends in bounded time with status 0 or 255 and only the tool's own
// messages, and leaves only valid WAV files that describe exactly the bytes they hold. Under the
// sanitizer build any memory error or leak in the tool shows up here as a foreign message and a
// foreign status.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/damaged_media.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/run_check.h"
#include "support/wav_check.h"

namespace {

// Far above what any of these small inputs needs, even under the sanitizers on a loaded machine;
// a run that hangs never gets there.
constexpr int kTimeLimitSeconds = 60;

struct BadInput {
  std::string label;
  std::string bytes;      // written to a file named `label` + `extension`
  std::string extension;  // kept from the fixture: FFmpeg uses it as a hint for raw formats
  std::string path;       // instead of bytes: a path given to the tool as it is
};

struct Outcome {
  std::string input;  // the path given to the tool
  ProcessResult result;
  std::string violations;
  std::vector<std::string> outputs;  // names in the output directory, sorted
  std::vector<std::string> data;     // the sample bytes of each of them (after the 44-byte header)
};

Outcome RunOne(const BadInput& c, const TempDir& scratch) {
  std::string input = c.path;
  if (input.empty()) {
    input = scratch / (c.label + c.extension);
    WriteFileBytes(input, c.bytes);
  }
  TempDir out;
  RunOptions options;
  options.timeoutSeconds = kTimeLimitSeconds;
  Outcome o;
  o.input = input;
  o.result = RunProcess({QUILLORY_EXECUTABLE, input, out.path(), "true"}, options);
  o.violations = PromiseViolations(o.result, input, out.path());
  o.outputs = ListDirectory(out.path());
  for (const std::string& name : o.outputs) {
    const std::string bytes = ReadFileBytes(out / name);
    o.data.push_back(bytes.size() > 44 ? bytes.substr(44) : "");
  }
  return o;
}

// Runs the cases a few at a time (each run is a separate process, mostly waiting on the decoder).
std::vector<Outcome> RunAll(const std::vector<BadInput>& cases) {
  TempDir scratch;
  std::vector<Outcome> outcomes(cases.size());
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency() / 2));
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < cases.size();) outcomes[i] = RunOne(cases[i], scratch);
    });
  }
  for (auto& t : threads) t.join();
  return outcomes;
}

void ExpectPromisesKept(const std::vector<BadInput>& cases, const std::vector<Outcome>& outcomes) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes[i].violations, "") << cases[i].label << "\nstdout: " << outcomes[i].result.out.substr(0, 300)
                                         << "\nstderr: " << outcomes[i].result.err.substr(0, 2000);
  }
}

std::string Extension(const std::string& path) { return path.substr(path.rfind('.')); }

// Small fixtures of each container, stereo so that the down-mix is exercised too.
struct Container {
  const char* name;
  std::string (*make)();
};

std::string Small(const char* name, int rate, std::vector<std::string> codec) {
  auto args = ToneSource(2, rate, 0.3, "stereo");
  args.insert(args.end(), codec.begin(), codec.end());
  return MakeFixture(name, args);
}

const Container kContainers[] = {
    {"Wav", [] { return Small("small.wav", 8000, {"-c:a", "pcm_s16le"}); }},
    {"Flac", [] { return Small("small.flac", 8000, {"-c:a", "flac"}); }},
    {"Mp3", [] { return Small("small.mp3", 22050, {"-c:a", "libmp3lame", "-b:a", "32k"}); }},
    // (The AAC encoder's default coder overshoots full scale on these tones, which the tool would
    // rightly report as clipping; the fast one does not.)
    {"Mp4IndexAtStart",
     [] {
       return Small("small-faststart.m4a", 16000,
                    {"-c:a", "aac", "-aac_coder", "fast", "-b:a", "24k", "-movflags", "+faststart"});
     }},
    {"Mp4IndexAtEnd", [] { return Small("small.mp4", 16000, {"-c:a", "aac", "-aac_coder", "fast", "-b:a", "24k"}); }},
    {"OggVorbis", [] { return Small("small.ogg", 16000, {"-c:a", "libvorbis", "-q:a", "0"}); }},
    {"MatroskaOpus", [] { return Small("small.mkv", 48000, {"-c:a", "libopus", "-b:a", "16k"}); }},
};

class BadInputTest : public ::testing::TestWithParam<Container> {};

// Cut at 0, at the small lengths where headers end, and at evenly spread lengths up to the whole
// file. The whole file must still split cleanly.
TEST_P(BadInputTest, EveryTruncationKeepsThePromises) {
  const std::string fixture = GetParam().make();
  const std::string full = ReadFileBytes(fixture);
  ASSERT_GT(full.size(), 1000u);
  std::set<std::size_t> lengths = {0, 1, 2, 3, 4, 7, 8, 12, 16, 36, 43, 44, 45, 64, 100, 128, 256, 512, 1000};
  constexpr std::size_t kSpread = 18;
  for (std::size_t k = 1; k < kSpread; ++k) lengths.insert(full.size() * k / kSpread);
  lengths.insert(full.size() - 1);
  lengths.insert(full.size());
  std::vector<BadInput> cases;
  for (std::size_t n : lengths) cases.push_back({"cut-" + std::to_string(n), full.substr(0, n), Extension(fixture), ""});

  const std::vector<Outcome> outcomes = RunAll(cases);
  ExpectPromisesKept(cases, outcomes);
  const Outcome& whole = outcomes.back();
  EXPECT_EQ(whole.result.exitStatus, 0) << whole.result.err;
  EXPECT_EQ(whole.result.err, "");
  EXPECT_EQ(whole.outputs, (std::vector<std::string>{"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"}));
  EXPECT_EQ(outcomes.front().result.exitStatus, 255);
  EXPECT_TRUE(outcomes.front().outputs.empty());
}

// Seeded, so a failure names a case that can be made again: a few bytes flipped anywhere, or
// many in the first kilobyte where the headers are.
TEST_P(BadInputTest, RandomByteFlipsKeepThePromises) {
  const std::string fixture = GetParam().make();
  const std::string full = ReadFileBytes(fixture);
  std::vector<BadInput> cases;
  for (unsigned seed = 1; seed <= 16; ++seed) {
    std::mt19937 random(seed * 7919 + static_cast<unsigned>(full.size()));
    std::string bytes = full;
    const bool headers = seed % 2 == 0;
    const std::size_t span = headers ? std::min<std::size_t>(1024, bytes.size()) : bytes.size();
    const int flips = headers ? 8 : 1 + static_cast<int>(seed % 4);
    for (int f = 0; f < flips; ++f) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, span - 1)(random);
      bytes[at] = static_cast<char>(bytes[at] ^ std::uniform_int_distribution<int>(1, 255)(random));
    }
    cases.push_back({"flip-seed-" + std::to_string(seed), bytes, Extension(fixture), ""});
  }
  ExpectPromisesKept(cases, RunAll(cases));
}

INSTANTIATE_TEST_SUITE_P(Containers, BadInputTest, ::testing::ValuesIn(kContainers),
                         [](const ::testing::TestParamInfo<Container>& info) { return std::string(info.param.name); });

// The four bytes after the first "data" tag (or `tag`): the size field of that chunk.
std::size_t ChunkSizeOffset(const std::string& bytes, const std::string& tag) { return bytes.find(tag) + 4; }

void PutLe32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

std::string WavClaiming(std::uint32_t dataSize) {
  std::string bytes = ReadFileBytes(kContainers[0].make());
  PutLe32(bytes, 4, 0xFFFFFFFFu);
  PutLe32(bytes, ChunkSizeOffset(bytes, "data"), dataSize);
  return bytes;
}

// The top-level MP4 box `type` (its 4-byte size precedes the type).
std::size_t BoxStart(const std::string& bytes, const std::string& type) { return bytes.find(type) - 4; }

struct SpecialCase {
  const char* name;
  BadInput (*make)();
  int status;           // expected exit status
  const char* err;      // expected standard error exactly (%IN%: the input path), or nullptr for any
                        // of the tool's messages
  bool splitsWholeWav;  // the outputs hold every sample of the small WAV fixture
};

std::string ReplaceInput(std::string text, const std::string& input) {
  const std::string key = "%IN%";
  for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), input);
  return text;
}

class SpecialInputTest : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialInputTest, KeepsThePromises) {
  const SpecialCase& c = GetParam();
  const std::vector<BadInput> cases = {c.make()};
  const std::vector<Outcome> outcomes = RunAll(cases);
  ExpectPromisesKept(cases, outcomes);
  const Outcome& o = outcomes[0];
  EXPECT_EQ(o.result.exitStatus, c.status) << o.result.err;
  if (c.err != nullptr) {
    EXPECT_EQ(o.result.err, ReplaceInput(c.err, o.input));
  }
  if (c.status != 0) {
    EXPECT_TRUE(o.outputs.empty());
  }
  if (c.splitsWholeWav) {
    // Decoded to the end of what is there, however much more the header claimed.
    const std::string pcm = ReferenceDecodeS16(kContainers[0].make());
    ASSERT_FALSE(pcm.empty());
    ASSERT_EQ(o.outputs, (std::vector<std::string>{"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"}));
    EXPECT_EQ(FirstDifference(ChannelOf(pcm, 2, 0), o.data[0]), "");
    EXPECT_EQ(FirstDifference(ChannelOf(pcm, 2, 1), o.data[1]), "");
    EXPECT_EQ(FirstDifference(TruncatedAverage(pcm, 2), o.data[2]), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SpecialInputTest,
    ::testing::Values(
        SpecialCase{"ZeroLengthFile", [] { return BadInput{"empty", "", ".wav", ""}; }, 255,
                    "Failed to create source reader.\n  %IN%: Invalid data found when processing input\n", false},
        SpecialCase{"DevNull", [] { return BadInput{"devnull", "", "", "/dev/null"}; }, 255,
                    "Failed to create source reader.\n  %IN%: Invalid data found when processing input\n", false},
        SpecialCase{"RandomBytes",
                    [] {
                      std::mt19937 random(20240611);
                      std::string bytes(8192, '\0');
                      for (char& b : bytes) b = static_cast<char>(random());
                      return BadInput{"random", bytes, ".bin", ""};
                    },
                    255, nullptr, false},
        SpecialCase{"NoAudioStream",
                    [] {
                      return BadInput{"video-only", "", "",
                                      MakeFixture("video-only.mkv", {"-f", "lavfi", "-i",
                                                                     "testsrc=size=32x24:rate=5:duration=0.2",
                                                                     "-c:v", "ffv1", "-an"})};
                    },
                    255, "Failed to set media type.\n  %IN%: no audio stream\n", false},
        // Stereo AAC whose every packet is damaged: nothing decodes, so no file is made.
        SpecialCase{"EveryPacketDamaged",
                    [] {
                      const std::string adts = ReadFileBytes(Small("small.aac", 16000, {"-c:a", "aac", "-b:a", "24k"}));
                      return BadInput{"all-damaged", WithRandomAdtsPayloads(adts, 99), ".aac", ""};
                    },
                    255,
                    "Failed to set media type.\n  %IN%: no audio could be decoded: Invalid data found when processing "
                    "input\n",
                    false},
        SpecialCase{"Mp4WithoutItsIndex",
                    [] {
                      // The index (moov) of this file is at the end; everything before it is kept.
                      const std::string bytes = ReadFileBytes(kContainers[4].make());
                      return BadInput{"no-moov", bytes.substr(0, BoxStart(bytes, "moov")), ".mp4", ""};
                    },
                    255, "Failed to create source reader.\n  %IN%: Invalid data found when processing input\n", false},
        SpecialCase{"Mp4IndexRenamedAway",
                    [] {
                      // The index at the start blanked out into a box that is skipped: the audio is
                      // there, its map is not. ("free" would not do: FFmpeg looks inside those for
                      // a moov that a muxer hid there.)
                      std::string bytes = ReadFileBytes(kContainers[3].make());
                      const std::size_t moov = BoxStart(bytes, "moov");
                      const std::size_t size = (std::size_t{std::uint8_t(bytes[moov])} << 24) |
                                               (std::size_t{std::uint8_t(bytes[moov + 1])} << 16) |
                                               (std::size_t{std::uint8_t(bytes[moov + 2])} << 8) |
                                               std::uint8_t(bytes[moov + 3]);
                      bytes.replace(moov + 4, size - 4, "skip" + std::string(size - 8, '\0'));
                      return BadInput{"moov-as-free", bytes, ".m4a", ""};
                    },
                    255, "Failed to create source reader.\n  %IN%: Invalid data found when processing input\n", false},
        // 0.3 s of 8 kHz stereo under a header that states 0xFFFFFFF0 bytes (4 bytes a frame).
        SpecialCase{"WavHeaderClaimingFourGiB",
                    [] { return BadInput{"claims-4gib", WavClaiming(0xFFFFFFF0u), ".wav", ""}; }, 0,
                    "Warning: The input ended after 0.3 s of its stated 134217.7 s; it may be cut short.\n", true},
        SpecialCase{"WavHeaderWithUnknownSizes",
                    [] { return BadInput{"size-ffffffff", WavClaiming(0xFFFFFFFFu), ".wav", ""}; }, 0, "", true}),
    [](const ::testing::TestParamInfo<SpecialCase>& info) { return std::string(info.param.name); });

}  // namespace
